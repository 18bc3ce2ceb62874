// Host recognition for the write of the marks file: pathlib's write_text and replace, io's open,
// os.replace and the standard UTF-8 encoder.
#include "host/write_path.hpp"

#include "host/compat.hpp"
#include "host/pathlib.hpp"
#include "host/versions.hpp"

namespace marks {
namespace {

// Whether `type.<name>` is the code of pathlib's module `module` in the class holding it.
bool is_own_method(const Context &names, PyTypeObject *type, Name name, PyObject *module) {
  return is_library_method(names, type, names[name], module, nullptr);
}

// Whether `type.<write_text>` is `(self, data, encoding=None, errors=None, newline=None)` of `module`.
bool is_write_text_of(const Context &names, PyTypeObject *type, Name write_text, PyObject *module) {
  return is_own_method(names, type, write_text, module) &&
         has_open_defaults(_PyType_Lookup(type, names[write_text]), 3, false);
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
  if (!is_write_text_of(names_, type, Name::path_write_text, local.get()) ||
      !is_own_method(names_, type, Name::path_open, local.get()) ||
      !has_open_defaults(_PyType_Lookup(type, names_[Name::path_open]), 5, true)) {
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
                          abstract.get())) {
      return false;
    }
    checks_text = std::move(abstract);
  }
  return opens_with_own_io(names_, local.get()) &&
         uses_own_builtins(names_, checks_text.get(),
                           {{is_package ? Name::write_isinstance : Name::local_isinstance, nullptr},
                            {is_package ? Name::write_str : Name::local_str, as_object(&PyUnicode_Type)}}) &&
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
  Ref os = attribute(local.get(), names_[Name::pathlib_os]);
  Ref posix = loaded_module(names_[Name::posix_loaded]);
  return os && posix && is_builtin_of(os.get(), names_[Name::os_replace], posix.get(), "replace");
}

namespace {

// Whether 3.11's parse_parts gives back `parts` with no str interned anew: a first part that is a
// root ("/" or "//") gives nothing to intern, and every other part is "/"-free and interned, so
// that sys.intern of it is itself.
bool parse_to_themselves(PyObject *parts) {
  if (!PyList_CheckExact(parts)) {
    return false;
  }
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(parts); ++index) {
    PyObject *part = PyList_GET_ITEM(parts, index);
    if (!PyUnicode_CheckExact(part)) {
      return false;
    }
    bool is_root = index == 0 && (PyUnicode_CompareWithASCIIString(part, "/") == 0 ||
                                  PyUnicode_CompareWithASCIIString(part, "//") == 0);
    if (!is_root && (!PyUnicode_CHECK_INTERNED(part) ||
                     PyUnicode_FindChar(part, '/', 0, PyUnicode_GET_LENGTH(part), 1) != -1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// 3.11: `self.__class__(target)` (no class can hold a `__class__` of its own) runs
// Path.__new__(cls, target), which for PosixPath (not the `Path` global) runs
// cls._from_parts((target,)): object.__new__(cls) and self._parse_args, which finds the target a
// PurePath and gives a copy of its `_parts` to the flavour's parse_parts: each part, from the
// last, through splitroot (with len) and sys.intern, until the anchor. It sets the new path's
// three slots, reads `_flavour.is_supported`; object's __init__ follows. All of it pathlib's own
// on parts that parse to themselves, nothing runs that is not the library's, no audit event is
// raised, no str is interned and nothing of the target is set; the path, with no finaliser, goes
// as it came. What is left is memory, which the host may fail to find and the collector may count.
bool PlainWrite::makes_path_unseen(PyObject *pathlib) const {
  const Context &names = names_;
  PyTypeObject *type = Py_TYPE(temporary_);
  PyObject *globals = PyModule_GetDict(pathlib);
  Ref path_global = Ref::new_ref(entry(globals, names[Name::local_path]));
  Ref pure_path = Ref::new_ref(entry(globals, names[Name::local_pure_path]));
  Ref flavour_type = Ref::new_ref(entry(globals, names[Name::posix_flavour]));
  Ref flavour = Ref::new_ref(_PyType_Lookup(type, names[Name::path_flavour]));
  if (!Py_IS_TYPE(as_object(type), &PyType_Type) || type->tp_init != PyBaseObject_Type.tp_init ||
      type->tp_finalize != nullptr || type->tp_del != nullptr ||
      type->tp_setattro != PyObject_GenericSetAttr || !path_global || path_global.get() == as_object(type) ||
      !pure_path || !PyType_CheckExact(pure_path.get()) ||
      !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(pure_path.get())) || !flavour ||
      !flavour_type || as_object(Py_TYPE(flavour.get())) != flavour_type.get() ||
      Py_TYPE(flavour.get())->tp_getattro != PyObject_GenericGetAttr ||
      Py_TYPE(flavour.get())->tp_descr_get != nullptr) {
    return false;
  }
  PyTypeObject *flavour_class = Py_TYPE(flavour.get());
  auto is_member = [&](Name name) {
    PyObject *descriptor = _PyType_Lookup(type, names[name]);
    return descriptor != nullptr && Py_IS_TYPE(descriptor, &PyMemberDescr_Type);
  };
  Ref instance_attributes = Ref::steal(PyObject_GenericGetDict(flavour.get(), nullptr));
  if (!PyDict_CheckExact(instance_attributes.get())) {
    return false;
  }
  // A flavour attribute read plainly: from its class, with nothing of that name on the instance.
  auto class_attribute = [&](Name name) {
    return entry(instance_attributes.get(), names[name]) != nullptr
               ? nullptr
               : _PyType_Lookup(flavour_class, names[name]);
  };
  auto is_own_flavour_method = [&](Name name) {
    PyObject *method = class_attribute(name);
    return method != nullptr && PyFunction_Check(method) &&
           is_library_method(names, flavour_class, names[name], pathlib, nullptr);
  };
  // splitroot(self, part, sep=sep)
  auto splits_at_separator = [&] {
    PyObject *splitroot = class_attribute(Name::flavour_splitroot);
    PyObject *defaults =
        splitroot != nullptr && PyFunction_Check(splitroot) ? PyFunction_GET_DEFAULTS(splitroot) : nullptr;
    return defaults != nullptr && PyTuple_CheckExact(defaults) && PyTuple_GET_SIZE(defaults) == 1 &&
           is_text(PyTuple_GET_ITEM(defaults, 0), "/");
  };
  Ref sys = loaded_module(names[Name::sys_loaded]);
  PyObject *parts = nullptr;
  return is_own_method(names, type, Name::path_new, pathlib) &&
         is_own_method(names, type, Name::path_from_parts, pathlib) &&
         is_own_method(names, type, Name::path_parse_args, pathlib) &&
         is_own_flavour_method(Name::flavour_parse_parts) && is_own_flavour_method(Name::flavour_splitroot) &&
         splits_at_separator() && is_text(class_attribute(Name::flavour_sep), "/") &&
         is_text(class_attribute(Name::flavour_altsep), "") &&
         class_attribute(Name::flavour_is_supported) == Py_True && sys &&
         entry(globals, names[Name::pathlib_sys]) == sys.get() &&
         is_builtin_of(sys.get(), names[Name::sys_intern], sys.get(), "intern") &&
         uses_own_builtins(names, pathlib,
                           {{Name::local_isinstance, nullptr},
                            {Name::local_object, as_object(&PyBaseObject_Type)},
                            {Name::pathlib_reversed, as_object(&PyReversed_Type)},
                            {Name::local_len, nullptr}}) &&
         is_member(Name::path_drv) && is_member(Name::path_root) &&
         read_slot(target_, names[Name::path_parts], parts) && parts != nullptr && parse_to_themselves(parts);
}

void PlainWrite::make_replaced_path() const {
  if (running_pathlib() == Pathlib::parsed_parts) {
    if (Ref pathlib = pathlib_of_methods(); pathlib && makes_path_unseen(pathlib.get())) {
      return;
    }
    call(as_object(Py_TYPE(temporary_)), {target_});
  } else {
    call_method(temporary_, names_[Name::path_with_segments], {target_});
  }
}

}  // namespace marks
