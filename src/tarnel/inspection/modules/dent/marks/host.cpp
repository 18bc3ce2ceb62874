/*
 * Resolves an encoding name through `_codecs.lookup` once that is proven to be the builtin, then
 * filters the entry by its text-encoding flag.
 */
#include "host.hpp"

#include <cstring>

#include "compat.hpp"

namespace marks {
Ref lookup_text_encoding(const char *encoding) {
  // `_codecs.lookup` is `_PyCodec_Lookup`, which 3.13 no longer exports.
  Ref codecs = loaded_module("_codecs");
  Ref lookup = codecs ? attribute(codecs.get(), "lookup") : Ref();
  PyModuleDef *definition = codecs ? PyModule_GetDef(codecs.get()) : nullptr;
  if (definition == nullptr) {
    PyErr_Clear();
    return Ref();
  }
  // The self test alone would pass another `_codecs` builtin rebound to this name, such as
  // `encode`; its C name gives it away.
  if (!lookup || !PyCFunction_Check(lookup.get()) || PyCFunction_GET_SELF(lookup.get()) != codecs.get() ||
      std::strcmp(definition->m_name, "_codecs") != 0 ||
      std::strcmp(reinterpret_cast<PyCFunctionObject *>(lookup.get())->m_ml->ml_name, "lookup") != 0) {
    return Ref();
  }
  PyObject *found = PyObject_CallOneArg(lookup.get(), text(encoding).get());
  if (found == nullptr) {
    PyErr_Clear();
    return Ref();
  }
  Ref info = Ref::steal(found);
  // CodecInfo subclasses tuple, so only a bare tuple, which can carry no flag, is accepted here.
  if (PyTuple_CheckExact(info.get())) {
    return info;
  }
  PyObject *flag = nullptr;
  int has_flag = get_optional_attribute(info.get(), text("_is_text_encoding").get(), &flag);
  if (has_flag == 0) {
    return info;
  }
  // A failed attribute read or truth test gives -1, refused below together with a false flag's 0.
  int is_text_encoding = has_flag > 0 ? PyObject_IsTrue(Ref::steal(flag).get()) : -1;
  if (is_text_encoding <= 0) {
    PyErr_Clear();
    return Ref();
  }
  return info;
}

}  // namespace marks
