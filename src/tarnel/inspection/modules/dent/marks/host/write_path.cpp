// Host recognition for the write of the marks file: pathlib's write_text and replace, io's open,
// os.replace and the standard UTF-8 encoder.
#include "host/write_path.hpp"

#include "host/pathlib.hpp"
#include "host/versions.hpp"

namespace marks {
namespace {

// Whether `write_text` is `(self, data, encoding=None, errors=None, newline=None)` of `module`.
bool is_write_text_of(PyObject *function, PyObject *module) {
  return is_function_in(function, module, "write_text") && has_open_defaults(function, 3, false);
}

}  // namespace

// write_text(data, encoding) -> isinstance(data, str), io.text_encoding(encoding) (3.13: then
// PathBase.write_text) -> self.open(mode="w", ...) -> io.open(self, "w", -1, ...), `f.write(data)`
// in a `with`; replace(target) -> os.replace(self, target), then a new path of the target.
bool writes_plainly(const Context &names, PyObject *temporary, PyObject *target) {
  PyTypeObject *type = Py_TYPE(temporary);
  Ref pathlib = loaded_module(names[Name::pathlib]);
  Ref posix_path = pathlib ? attribute(pathlib.get(), names[Name::posix_path]) : Ref();
  if (!is_proven(FastPath::direct_write) || !posix_path || as_object(type) != posix_path.get() ||
      Py_TYPE(target) != type || type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0) {
    return false;
  }
  bool is_package = running_pathlib() == Pathlib::package;
  Ref local = is_package ? loaded_module("pathlib._local") : pathlib.copy();
  if (!local) {
    return false;
  }
  PyObject *write_text = _PyType_Lookup(type, names[Name::write_text]);
  PyObject *open = _PyType_Lookup(type, names[Name::open]);
  if (!is_write_text_of(write_text, local.get()) || !is_function_in(open, local.get(), "open") ||
      !has_open_defaults(open, 5, true) ||
      !is_function_in(_PyType_Lookup(type, names[Name::replace]), local.get(), "replace")) {
    return false;
  }
  Ref checks_text = local.copy();  // the module whose write_text checks isinstance(data, str)
  if (is_package) {
    Ref abstract = loaded_module("pathlib._abc");
    Ref base = attribute(local.get(), "PathBase");
    Ref own_base = abstract ? attribute(abstract.get(), "PathBase") : Ref();
    if (!base || base.get() != own_base.get() || !PyType_CheckExact(base.get()) ||
        !is_write_text_of(
            _PyType_Lookup(reinterpret_cast<PyTypeObject *>(base.get()), names[Name::write_text]),
            abstract.get())) {
      return false;
    }
    checks_text = std::move(abstract);
  }
  Ref io = attribute(local.get(), names[Name::io]);
  Ref io_module = loaded_module(names[Name::io_module]);
  Ref os = attribute(local.get(), names[Name::os]);
  Ref posix = loaded_module(names[Name::posix]);
  return io && os && posix &&
         is_builtin_function(attribute(io.get(), names[Name::open]).get(), io_module.get(), "open") &&
         is_builtin_function(attribute(io.get(), names[Name::text_encoding]).get(), io_module.get(),
                             "text_encoding") &&
         is_builtin_function(attribute(os.get(), names[Name::replace]).get(), posix.get(), "replace") &&
         uses_own_builtins(checks_text.get(),
                           {{"isinstance", nullptr}, {"str", as_object(&PyUnicode_Type)}}) &&
         is_standard_utf8_encoder(names);
}

}  // namespace marks
