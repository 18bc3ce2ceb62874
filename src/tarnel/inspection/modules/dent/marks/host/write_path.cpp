// Host recognition for the write of the marks file: json's encoder, pathlib's write_text and
// replace, io's open, os.replace and the standard UTF-8 encoder.
#include "host/write_path.hpp"

#include "host/compat.hpp"
#include "host/json.hpp"
#include "host/pathlib.hpp"
#include "host/versions.hpp"

namespace marks {
namespace {

// Whether `type.<name>` is the code of pathlib's module `module` in the class holding it.
bool is_own_method(const Context &names, PyTypeObject *type, Name name, PyObject *module) {
  return is_library_method(names, type, names[name], module, nullptr);
}

// Whether `type.<write_text>` is `(self, data, encoding=None, errors=None, newline=None)` of `module`.
bool is_write_text_of(RowCheck &rows, PyTypeObject *type, Name write_text, Name defaults, PyObject *module) {
  return rows.of(type, {write_text, defaults}, CodeModule{Ref::new_ref(module)});
}

}  // namespace

Ref PlainWrite::pathlib_of_methods() const {
  note_type_of(temporary_);
  note_type_of(target_);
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
bool PlainWrite::decide_write(PyObject *local) const {
  PyTypeObject *type = Py_TYPE(temporary_);
  RowCheck rows(names_);
  if (!is_write_text_of(rows, type, Name::path_write_text, Name::path_write_text_defaults, local) ||
      !is_own_method(names_, type, Name::path_open, local) ||
      !rows.of(_PyType_Lookup(type, names_[Name::path_open]), {Name::path_open_defaults})) {
    return false;
  }
  bool is_package = running_pathlib() == Pathlib::package;
  Ref checks_text = Ref::new_ref(local);  // the module whose write_text checks isinstance(data, str)
  if (is_package) {
    Ref abstract = loaded_module(names_[Name::pathlib_abc_loaded]);
    Ref base = abstract ? own_path_base(names_, local, abstract.get()) : Ref();
    if (!base ||
        !is_write_text_of(rows, reinterpret_cast<PyTypeObject *>(base.get()), Name::path_base_write_text,
                          Name::path_base_write_text_defaults, abstract.get())) {
      return false;
    }
    checks_text = std::move(abstract);
  }
  return opens_with_own_io(rows, local) &&
         uses_own_builtins(rows, checks_text.get(),
                           {is_package ? Name::write_isinstance : Name::local_isinstance,
                            is_package ? Name::write_str : Name::local_str}) &&
         is_standard_utf8_encoder(rows);
}

// The encoder and the write are used at once and not noted; the path type and the rename, used
// after the write, are.
void PlainWrite::decide() {
  verdict_ = Verdict{};
  verdict_.decided = true;
  verdict_.encodes = is_standard_encoder(names_, json_);
  Ref local;
  if (verdict_.encodes) {
    NotingLookups noting(verdict_.grounds);
    local = pathlib_of_methods();
  }
  if (local) {
    verdict_.writes = decide_write(local.get());
    NotingLookups noting(verdict_.grounds);
    decide_rename(local.get());
  }
  verdict_.checked_at = outside_code_count;
}

// replace(target) -> os.replace(self, target), then a new path of the target.
void PlainWrite::decide_rename(PyObject *local) {
  RowCheck rows(names_);
  verdict_.replaces = is_own_method(names_, Py_TYPE(temporary_), Name::path_replace, local) &&
                      rows.of(attribute(local, names_[Name::pathlib_os]).get(), {Name::os_replace});
  verdict_.path_unseen =
      verdict_.replaces && running_pathlib() == Pathlib::parsed_parts && makes_path_unseen(rows, local);
}

const PlainWrite::Verdict &PlainWrite::current(bool at_once) {
  if (!verdict_.decided || (at_once && verdict_.checked_at != outside_code_count)) {
    decide();
  } else if (verdict_.checked_at != outside_code_count) {
    if (!verdict_.grounds.hold()) {
      // The encoder and the write are not asked again: the rename is decided anew.
      verdict_.grounds = Grounds{};
      verdict_.replaces = verdict_.path_unseen = false;
      NotingLookups noting(verdict_.grounds);
      if (Ref local = pathlib_of_methods()) {
        decide_rename(local.get());
      }
    }
    verdict_.checked_at = outside_code_count;
  }
  return verdict_;
}

bool PlainWrite::encodes() { return current(true).encodes; }
bool PlainWrite::writes() { return current(true).writes; }
bool PlainWrite::replaces() { return current(false).replaces; }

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
bool PlainWrite::makes_path_unseen(RowCheck &rows, PyObject *pathlib) const {
  PyTypeObject *type = Py_TYPE(temporary_);
  note_type_of(as_object(type));  // its metaclass
  // No row says these: the call of the type runs no metaclass's code and object's __init__ after
  // __new__, and the path dropped runs no finaliser.
  if (!Py_IS_TYPE(as_object(type), &PyType_Type) || type->tp_init != PyBaseObject_Type.tp_init ||
      type->tp_finalize != nullptr || type->tp_del != nullptr) {
    return false;
  }
  // __new__ parses for any class but the `Path` global; _parse_args takes the target's parts when
  // it is a PurePath, the global, a class of a plain metaclass.
  PyObject *globals = PyModule_GetDict(pathlib);
  Ref path_global = Ref::new_ref(entry(globals, names_[Name::local_path]));
  Ref pure_path = Ref::new_ref(entry(globals, names_[Name::local_pure_path]));
  if (!path_global || path_global.get() == as_object(type) || !pure_path ||
      !PyType_CheckExact(pure_path.get()) ||
      !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(pure_path.get()))) {
    return false;
  }
  CodeModule code{Ref::new_ref(pathlib)};
  return parses_parts_plainly(rows, type, code, {Name::flavour_is_supported}) &&
         rows.of(type,
                 {Name::path_new, Name::path_from_parts, Name::posix_path_setattr, Name::path_drv,
                  Name::path_root, Name::path_parts},
                 code);
}

void PlainWrite::make_replaced_path() {
  if (running_pathlib() == Pathlib::parsed_parts) {
    // The target's parts are its own, not the host's code: read as they are now.
    PyObject *parts = nullptr;
    if (current(false).path_unseen && read_slot(target_, names_[Name::path_parts], parts) &&
        parts != nullptr && parse_to_themselves(parts)) {
      return;
    }
    call(as_object(Py_TYPE(temporary_)), {target_});
  } else {
    call_method(temporary_, names_[Name::path_with_segments], {target_});
  }
}

}  // namespace marks
