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
  Ref pathlib = loaded_module(names[Name::pathlib_loaded]);
  Ref posix_path = pathlib ? attribute(pathlib.get(), names[Name::posix_path]) : Ref();
  if (!is_proven(FastPath::direct_write) || !posix_path || as_object(type) != posix_path.get() ||
      Py_TYPE(target) != type || type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0) {
    return false;
  }
  bool is_package = running_pathlib() == Pathlib::package;
  Ref local = is_package ? loaded_module(names[Name::pathlib_local_loaded]) : pathlib.copy();
  if (!local) {
    return false;
  }
  PyObject *write_text = _PyType_Lookup(type, names[Name::path_write_text]);
  PyObject *open = _PyType_Lookup(type, names[Name::path_open]);
  if (!is_write_text_of(write_text, local.get()) || !is_function_in(open, local.get(), "open") ||
      !has_open_defaults(open, 5, true) ||
      !is_function_in(_PyType_Lookup(type, names[Name::path_replace]), local.get(), "replace")) {
    return false;
  }
  Ref checks_text = local.copy();  // the module whose write_text checks isinstance(data, str)
  if (is_package) {
    Ref abstract = loaded_module(names[Name::pathlib_abc_loaded]);
    Ref base = attribute(local.get(), names[Name::local_path_base]);
    Ref own_base = abstract ? attribute(abstract.get(), names[Name::abc_path_base]) : Ref();
    if (!base || base.get() != own_base.get() || !PyType_CheckExact(base.get()) ||
        !is_write_text_of(
            _PyType_Lookup(reinterpret_cast<PyTypeObject *>(base.get()), names[Name::path_base_write_text]),
            abstract.get())) {
      return false;
    }
    checks_text = std::move(abstract);
  }
  Ref io = attribute(local.get(), names[Name::pathlib_io]);
  Ref io_module = loaded_module(names[Name::io_loaded]);
  Ref os = attribute(local.get(), names[Name::pathlib_os]);
  Ref posix = loaded_module(names[Name::posix_loaded]);
  return io && os && posix && is_builtin_of(io.get(), names[Name::io_open], io_module.get(), "open") &&
         is_builtin_of(io.get(), names[Name::io_text_encoding], io_module.get(), "text_encoding") &&
         is_builtin_of(os.get(), names[Name::os_replace], posix.get(), "replace") &&
         uses_own_builtins(names, checks_text.get(),
                           {{is_package ? Name::write_isinstance : Name::local_isinstance, nullptr},
                            {is_package ? Name::write_str : Name::local_str, as_object(&PyUnicode_Type)}}) &&
         is_standard_utf8_encoder(names);
}

void make_replaced_path(PyObject *temporary, PyObject *target) {
  if (running_pathlib() == Pathlib::parsed_parts) {
    call(as_object(Py_TYPE(temporary)), {target});
  } else {
    call_method(temporary, text(text_of(Name::path_with_segments)).get(), {target});
  }
}

}  // namespace marks
