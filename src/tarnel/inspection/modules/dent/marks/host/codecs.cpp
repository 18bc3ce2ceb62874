// Host recognition for the codecs: the codec registry's UTF-8 decoder and encoder that io's text
// files use.
#include <cstring>
#include <optional>

#include "host/compat.hpp"
#include "host/pathlib.hpp"

namespace marks {
namespace {

// The codec registry's entry for "utf-8" as io's text files look it up
// (`_PyCodec_LookupTextEncoding`): through the interpreter's own `_codecs.lookup`, refused
// unless it is a text encoding. Nothing when `_codecs.lookup` is not the builtin or the lookup
// fails.
std::optional<Ref> lookup_text_encoding(const Context &names) {
  // `_codecs.lookup` is `_PyCodec_Lookup`, which 3.13 no longer exports.
  Ref codecs = loaded_module(names[Name::codecs_accelerator_loaded]);
  Ref lookup = codecs ? attribute(codecs.get(), names[Name::codec_lookup]) : Ref();
  PyModuleDef *definition = codecs ? PyModule_GetDef(codecs.get()) : nullptr;
  if (definition == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (std::strcmp(definition->m_name, "_codecs") != 0 ||
      !RowCheck(names).holds(Name::codec_lookup, lookup.get())) {
    return std::nullopt;
  }
  PyObject *found = PyObject_CallOneArg(lookup.get(), names[Name::utf8_encoding]);
  if (found == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref info = Ref::steal(found);
  if (PyTuple_CheckExact(info.get())) {
    return info;
  }
  PyObject *flag = nullptr;
  int has_flag = get_optional_attribute(info.get(), names[Name::utf8_is_text_encoding], &flag);
  if (has_flag == 0) {
    return info;
  }
  int is_text_encoding = has_flag > 0 ? PyObject_IsTrue(Ref::steal(flag).get()) : -1;
  if (is_text_encoding <= 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return info;
}

}  // namespace

// Whether a text file opened with encoding "utf-8" decodes with the standard library's decoder:
// codecs' BufferedIncrementalDecoder over _codecs.utf_8_decode, on a plain class.
bool is_standard_utf8_decoder(const Context &names) {
  std::optional<Ref> info = lookup_text_encoding(names);
  if (!info) {
    return false;
  }
  Ref decoder = attribute(info->get(), names[Name::utf8_decoder]);
  Ref codecs = loaded_module(names[Name::codecs_loaded]);
  Ref base = codecs ? attribute(codecs.get(), names[Name::codecs_base_decoder]) : Ref();
  if (!decoder || !PyType_CheckExact(decoder.get()) || !base || !PyType_Check(base.get())) {
    return false;
  }
  auto *type = reinterpret_cast<PyTypeObject *>(decoder.get());
  auto is_own = [&](PyObject *owner, Name name) {
    return is_library_method(names, reinterpret_cast<PyTypeObject *>(owner), names[name], codecs.get(),
                             nullptr);
  };
  return type->tp_new == PyBaseObject_Type.tp_new && type->tp_getattro == PyObject_GenericGetAttr &&
         type->tp_setattro == PyObject_GenericSetAttr && is_own(decoder.get(), Name::utf8_decoder_init) &&
         is_own(decoder.get(), Name::utf8_decoder_decode) &&
         is_own(base.get(), Name::codecs_base_decoder_init) &&
         RowCheck(names).of(decoder.get(), {Name::utf8_decoder_buffer_decode});
}

// Whether text files opened with encoding "utf-8" encode as the interpreter's own UTF-8: io picks
// its C encoder by the codec's name, "utf-8", and makes the codec's incremental encoder for each
// file, here a plain class whose __init__ is codecs' own.
bool is_standard_utf8_encoder(const Context &names) {
  std::optional<Ref> info = lookup_text_encoding(names);
  Ref codecs = loaded_module(names[Name::codecs_loaded]);
  Ref info_type = codecs ? attribute(codecs.get(), names[Name::codecs_info_class]) : Ref();
  if (!info || !info_type || as_object(Py_TYPE(info->get())) != info_type.get()) {
    return false;
  }
  Ref name = attribute(info->get(), names[Name::utf8_name]);
  Ref encoder = attribute(info->get(), names[Name::utf8_encoder]);
  if (!RowCheck(names).holds(Name::utf8_name, name.get()) || !encoder || !PyType_CheckExact(encoder.get())) {
    return false;
  }
  auto *type = reinterpret_cast<PyTypeObject *>(encoder.get());
  return type->tp_new == PyBaseObject_Type.tp_new && type->tp_getattro == PyObject_GenericGetAttr &&
         type->tp_setattro == PyObject_GenericSetAttr &&
         is_library_method(names, type, names[Name::utf8_encoder_init], codecs.get(), nullptr);
}

}  // namespace marks
