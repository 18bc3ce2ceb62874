// Host recognition for the write of the marks file: pathlib's write_text and replace, io's open,
// os.replace and the standard UTF-8 encoder.
#include "host/write_path.hpp"

#include "host/pathlib.hpp"
#include "host/versions.hpp"

namespace marks {
namespace {

// Whether `type.<name>` is the code of pathlib's module `module` in the class holding it.
bool is_own_method(const Context &names, PyTypeObject *type, Name name, PyObject *module) {
  return is_library_method(names, type, names[name], module, nullptr);
}

// Whether `type.<write_text>` is `(self, data, encoding=None, errors=None, newline=None)` of `module`.
bool is_write_text_of(const Context &names, PyTypeObject *type, Name write_text, Name defaults,
                      PyObject *module) {
  return RowCheck(names).of(type, {write_text, defaults}, CodeModule{Ref::new_ref(module)});
}

}  // namespace

Ref PlainWrite::pathlib_of_methods() const {
  PyTypeObject *type = Py_TYPE(temporary_);
  Ref pathlib = loaded_module(names_[Name::pathlib_loaded]);
  Ref posix_path = pathlib ? attribute(pathlib.get(), names_[Name::posix_path]) : Ref();
  if (!is_proven(FastPath::direct_write) || !posix_path || as_object(type) != posix_path.get() ||
      Py_TYPE(target_) != type || type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0) {
    return Ref();
  }
  return running_pathlib() == Pathlib::package ? loaded_module(names_[Name::pathlib_local_loaded])
                                               : std::move(pathlib);
}

// write_text(data, encoding) -> isinstance(data, str), io.text_encoding(encoding) (3.13: then
// PathBase.write_text) -> self.open(mode="w", ...) -> io.open(self, "w", -1, ...), `f.write(data)`
// in a `with`.
bool PlainWrite::writes() const {
  Ref local = pathlib_of_methods();
  if (!local) {
    return false;
  }
  PyTypeObject *type = Py_TYPE(temporary_);
  if (!is_write_text_of(names_, type, Name::path_write_text, Name::path_write_text_defaults, local.get()) ||
      !is_own_method(names_, type, Name::path_open, local.get()) ||
      !RowCheck(names_).of(_PyType_Lookup(type, names_[Name::path_open]), {Name::path_open_defaults})) {
    return false;
  }
  bool is_package = running_pathlib() == Pathlib::package;
  Ref checks_text = local.copy();  // the module whose write_text checks isinstance(data, str)
  if (is_package) {
    Ref abstract = loaded_module(names_[Name::pathlib_abc_loaded]);
    Ref base = attribute(local.get(), names_[Name::local_path_base]);
    Ref own_base = abstract ? attribute(abstract.get(), names_[Name::abc_path_base]) : Ref();
    if (!base || base.get() != own_base.get() || !PyType_CheckExact(base.get()) ||
        !is_write_text_of(names_, reinterpret_cast<PyTypeObject *>(base.get()), Name::path_base_write_text,
                          Name::path_base_write_text_defaults, abstract.get())) {
      return false;
    }
    checks_text = std::move(abstract);
  }
  return opens_with_own_io(names_, local.get()) &&
         uses_own_builtins(names_, checks_text.get(),
                           {is_package ? Name::write_isinstance : Name::local_isinstance,
                            is_package ? Name::write_str : Name::local_str}) &&
         is_standard_utf8_encoder(names_);
}

// replace(target) -> os.replace(self, target), then a new path of the target.
bool PlainWrite::replaces() const {
  Ref local = pathlib_of_methods();
  if (!local) {
    return false;
  }
  if (!is_own_method(names_, Py_TYPE(temporary_), Name::path_replace, local.get())) {
    return false;
  }
  return RowCheck(names_).of(attribute(local.get(), names_[Name::pathlib_os]).get(), {Name::os_replace});
}

void PlainWrite::make_replaced_path() const {
  if (running_pathlib() == Pathlib::parsed_parts) {
    call(as_object(Py_TYPE(temporary_)), {target_});
  } else {
    call_method(temporary_, names_[Name::path_with_segments], {target_});
  }
}

}  // namespace marks
