// Host recognition for the pathlib of 3.12 and 3.13, whose paths keep the segments they were made
// from; and the str of such a path made as pathlib makes it.
#include <cstring>
#include <optional>

#include "host/compat.hpp"
#include "host/pathlib.hpp"
#include "host/versions.hpp"

namespace marks {
namespace {

// pathlib of 3.12 and 3.13. A path keeps the segments it was made from (`_raw_paths`) and parses
// them only when asked, so `directory / name` is a new path of the directory's segments and the
// name; `exists()` and `read_text()` run the same chain of calls as on 3.11. 3.13 splits the code
// over pathlib._local (PurePath, Path) and pathlib._abc (the bases PurePathBase and PathBase).

// What differs between the two pathlibs: the chains of calls.
struct RawPathsLayout {
  Name flavour;             // the class attribute PurePath.__init__ compares with ntpath
  bool through_joinpath;    // __truediv__ calls joinpath, which calls with_segments
  bool read_through_base;   // Path.read_text calls PathBase.read_text, which calls open
  bool parses_in_raw_path;  // the parse runs in the _raw_path property, not in _load_parts
};

constexpr RawPathsLayout pathlib_312{Name::path_flavour, true, false, false};
constexpr RawPathsLayout pathlib_313{Name::path_parser, false, true, true};

// Where a PosixPath's code lives in one version's pathlib.
struct RawPathsPathlib {
  CodeModule local;           // PurePath and Path, with the `os`, `io` and `ntpath` they name
  CodeModule abstract;        // exists and _ignore_error (3.12: pathlib; 3.13: pathlib._abc)
  bool segments_in_abstract;  // whether `with_segments` is the abstract module's
  const RawPathsLayout &layout;
  const CodeModule &segments_owner() const { return segments_in_abstract ? abstract : local; }
};

// `type.name` from the type's MRO, held: what it finds may go away once Python code runs.
Ref type_lookup(const Context &names, PyTypeObject *type, Name name) {
  Ref found = Ref::new_ref(_PyType_Lookup(type, names[name]));
  note_type(type);  // after the lookup, which gives the type its version tag
  return found;
}

// `_ignore_error(e)`: whether `e.errno` is in `_IGNORED_ERRNOS` (an OSError on POSIX has no
// `winerror`, and None is in no tuple of ints).
bool ignores_standard_errors(const Context &names, const CodeModule &module) {
  Ref ignored = attribute(module.get(), names[Name::ignored_errnos]);
  Ref ignored_windows = attribute(module.get(), names[Name::ignored_winerrors]);
  return is_code_of(names, attribute(module.get(), names[Name::ignore_error]).get(), module,
                    text_of(Name::ignore_error)) &&
         is_errno_table(ignored.get()) && is_errno_table(ignored_windows.get()) &&
         uses_own_builtins(names, module.get(), {Name::abc_getattr});
}

// exists() -> self.stat(follow_symlinks=True) -> os.stat(self, follow_symlinks=True), False for
// an OSError that _ignore_error ignores and for a ValueError.
bool exists_is_standard(const Context &names, PyTypeObject *type, const RawPathsPathlib &pathlib) {
  Ref exists = type_lookup(names, type, Name::path_exists);
  Ref stat = type_lookup(names, type, Name::path_stat);
  Ref os = attribute(pathlib.local.get(), names[Name::pathlib_os]);
  return is_method_of(names, type, Name::path_exists, pathlib.abstract) &&
         has_keyword_defaults(exists.get(), {{text_of(Name::path_exists_follow_symlinks), Py_True}}) &&
         is_method_of(names, type, Name::path_stat, pathlib.local) &&
         has_keyword_defaults(stat.get(), {{text_of(Name::path_stat_follow_symlinks), Py_True}}) &&
         are_methods_of(names, type, pathlib.local, {Name::path_fspath, Name::path_str}) &&
         ignores_standard_errors(names, pathlib.abstract) && RowCheck(names).of(os.get(), {Name::os_stat}) &&
         uses_own_builtins(names, pathlib.abstract.get(), {Name::abc_os_error, Name::abc_value_error});
}

// read_text(encoding) -> io.text_encoding(encoding), then (3.13: through PathBase.read_text)
// `with self.open(mode="r", ...) as f: return f.read()`, and open() -> io.open(self, ...).
bool read_is_standard(const Context &names, PyTypeObject *type, const RawPathsPathlib &pathlib) {
  bool through_base = pathlib.layout.read_through_base;
  Ref read_text = type_lookup(names, type, Name::path_read_text);
  Ref open = type_lookup(names, type, Name::path_open);
  Py_ssize_t read_text_defaults = through_base ? 3 : 2;
  if (!is_method_of(names, type, Name::path_read_text, pathlib.local) ||
      !has_open_defaults(read_text.get(), read_text_defaults, false) ||
      !is_method_of(names, type, Name::path_open, pathlib.local) || !has_open_defaults(open.get(), 5, true)) {
    return false;
  }
  if (through_base) {
    Ref base = attribute(pathlib.local.get(), names[Name::local_path_base]);
    Ref own_base = attribute(pathlib.abstract.get(), names[Name::abc_path_base]);
    if (!base || base.get() != own_base.get() || !PyType_CheckExact(base.get())) {
      return false;
    }
    auto *base_type = reinterpret_cast<PyTypeObject *>(base.get());
    Ref base_read_text = type_lookup(names, base_type, Name::path_base_read_text);
    if (!is_method_of(names, base_type, Name::path_base_read_text, pathlib.abstract) ||
        !has_open_defaults(base_read_text.get(), 3, false)) {
      return false;
    }
  }
  return opens_with_own_io(names, pathlib.local.get()) && is_standard_utf8_decoder(names);
}

// directory / name -> (3.12: self.joinpath(name) ->) self.with_segments(self, name) ->
// type(self)(self, name): Path.__new__ -> object.__new__(cls), and Path.__init__ ->
// PurePath.__init__, which sets `_raw_paths` to the directory's `_raw_paths` plus
// os.fspath(name), a str's own self.
bool join_is_standard(const Context &names, PyTypeObject *type, const RawPathsPathlib &pathlib) {
  const CodeModule &local = pathlib.local;
  if (!Py_IS_TYPE(as_object(type), &PyType_Type) || type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr || type->tp_dictoffset != 0 ||
      !is_method_of(names, type, Name::path_truediv, local) ||
      (pathlib.layout.through_joinpath && !is_method_of(names, type, Name::path_joinpath, local)) ||
      !is_method_of(names, type, Name::path_with_segments, pathlib.segments_owner()) ||
      !is_method_of(names, type, Name::path_new, local)) {
    return false;
  }
  // Path.__init__ and the __init__ its super() call reaches, named here: no row says which class
  // of the MRO the super() call lands in.
  Ref held_mro = Ref::new_ref(type->tp_mro);  // the checks below may run Python code
  PyObject *mro = held_mro.get();
  const char *const inits[] = {"Path.__init__", "PurePath.__init__"};
  std::size_t found = 0;
  for (Py_ssize_t index = 0; mro != nullptr && index < PyTuple_GET_SIZE(mro) && found < 2; ++index) {
    PyObject *owner_dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, index))->tp_dict;
    Name init = found == 0 ? Name::path_init : Name::pure_path_init;
    Ref function =
        Ref::new_ref(owner_dict != nullptr ? PyDict_GetItemWithError(owner_dict, names[init]) : nullptr);
    if (!function) {
      PyErr_Clear();
      continue;
    }
    if (!is_code_of(names, function.get(), local, inits[found])) {
      return false;
    }
    ++found;
  }
  Ref path_class = attribute(local.get(), names[Name::local_path]);
  Ref posix_path = attribute(local.get(), names[Name::local_posix_path]);
  Ref pure_path = attribute(local.get(), names[Name::local_pure_path]);
  Ref ntpath = attribute(local.get(), names[Name::pathlib_ntpath]);
  Ref os = attribute(local.get(), names[Name::pathlib_os]);
  Ref segments = type_lookup(names, type, Name::path_raw_paths);
  return found == 2 && mro != nullptr && PyTuple_GET_SIZE(mro) > 1 &&
         path_class.get() == PyTuple_GET_ITEM(mro, 1) && posix_path.get() == as_object(type) && pure_path &&
         PyType_CheckExact(pure_path.get()) &&
         PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(pure_path.get())) && ntpath &&
         type_lookup(names, type, pathlib.layout.flavour).get() != ntpath.get() && segments &&
         Py_IS_TYPE(segments.get(), &PyMemberDescr_Type) && RowCheck(names).of(os.get(), {Name::os_fspath}) &&
         uses_own_builtins(names, local.get(),
                           {Name::local_type, Name::local_object, Name::local_str, Name::local_super,
                            Name::local_isinstance, Name::local_type_error}) &&
         uses_own_builtins(names, pathlib.segments_owner().get(),
                           {pathlib.segments_in_abstract ? Name::abc_type : Name::local_type});
}

// Whether `type.name` is a property whose getter is the code of `module` in the class holding it.
bool is_property_of(const Context &names, PyTypeObject *type, Name name, const CodeModule &module) {
  Ref descriptor = type_lookup(names, type, name);
  if (!descriptor || !Py_IS_TYPE(descriptor.get(), &PyProperty_Type) || !module.module) {
    return false;
  }
  Ref qualifier = Ref::new_ref(holder_qualname(type, names[name], descriptor.get()));
  Ref getter = attribute(descriptor.get(), names[Name::property_getter]);
  Ref file = attribute(module.get(), names[module.file]);
  return qualifier &&
         is_library_code(names, getter.get(), module.get(), file.get(), qualifier.get(), text_of(name));
}

bool is_slot(const Context &names, PyTypeObject *type, Name name) {
  Ref descriptor = type_lookup(names, type, name);
  return descriptor && Py_IS_TYPE(descriptor.get(), &PyMemberDescr_Type);
}

// str(path) when the path has not computed its string and parts yet: __fspath__ -> str(self) ->
// __str__, whose drive, root and _tail properties parse the segments (3.12: in _load_parts;
// 3.13: of the _raw_path property) with posixpath.join and posixpath.splitroot, keeping
// sys.intern of each part, and whose _format_parsed_parts joins the parts again; the path keeps
// _drv, _root, _tail_cached and _str.
bool text_is_standard(const Context &names, PyTypeObject *type, const RawPathsPathlib &pathlib) {
  const CodeModule &local = pathlib.local;
  Ref posixpath_module = loaded_module(names[Name::posixpath_loaded]);
  Ref sys = loaded_module(names[Name::sys_loaded]);
  if (!posixpath_module || !sys ||
      type_lookup(names, type, pathlib.layout.flavour).get() != posixpath_module.get()) {
    return false;
  }
  CodeModule posixpath{std::move(posixpath_module), Name::posixpath_file};
  Ref os = attribute(posixpath.get(), names[Name::posixpath_os]);
  Ref local_sys = attribute(local.get(), names[Name::pathlib_sys]);
  RowCheck rows(names);
  bool splits_root = pathlib.layout.parses_in_raw_path
                         ? rows.of(posixpath.get(), {Name::posixpath_native_splitroot})
                         : are_functions_of(names, posixpath, {Name::posixpath_splitroot});
  bool parses = pathlib.layout.parses_in_raw_path ? is_property_of(names, type, Name::path_raw_path, local)
                                                  : is_method_of(names, type, Name::path_load_parts, local);
  return parses && splits_root && are_methods_of(names, type, local, {Name::path_fspath, Name::path_str}) &&
         is_property_of(names, type, Name::path_drive_property, local) &&
         is_property_of(names, type, Name::path_root_property, local) &&
         is_property_of(names, type, Name::path_tail_property, local) &&
         are_methods_of(names, type, local, {Name::path_parse_path, Name::path_format_parsed_parts}) &&
         is_slot(names, type, Name::path_drv) && is_slot(names, type, Name::path_root) &&
         is_slot(names, type, Name::path_tail_cached) && is_slot(names, type, Name::path_str_cached) &&
         rows.of(posixpath.get(), {Name::posixpath_sep, Name::posixpath_altsep}) &&
         are_functions_of(names, posixpath,
                          {Name::posixpath_join, Name::posixpath_get_sep, Name::posixpath_splitdrive}) &&
         rows.of(os.get(), {Name::os_fspath}) && local_sys.get() == sys.get() &&
         uses_own_builtins(names, posixpath.get(),
                           {Name::posixpath_isinstance, Name::posixpath_bytes, Name::posixpath_map}) &&
         uses_own_builtins(names, local.get(), {Name::local_str, Name::local_len});
}

// Where the running interpreter's pathlib keeps a PosixPath's code: 3.12's one module, or 3.13's
// pathlib._local with the bases PurePathBase and PathBase in pathlib._abc.
std::optional<RawPathsPathlib> raw_paths_pathlib(const Context &names, PyObject *module) {
  if (running_pathlib() == Pathlib::raw_paths) {
    return RawPathsPathlib{{Ref::new_ref(module), Name::pathlib_file},
                           {Ref::new_ref(module), Name::pathlib_file},
                           false,
                           pathlib_312};
  }
  Ref local = loaded_module(names[Name::pathlib_local_loaded]);
  Ref abstract = loaded_module(names[Name::pathlib_abc_loaded]);
  if (running_pathlib() != Pathlib::package || !local || !abstract) {
    return std::nullopt;
  }
  return RawPathsPathlib{{std::move(local), Name::pathlib_local_file},
                         {std::move(abstract), Name::pathlib_abc_file},
                         true,
                         pathlib_313};
}

}  // namespace

bool is_code_of(const Context &names, PyObject *candidate, const CodeModule &module, const char *name) {
  if (!module.module) {
    return false;
  }
  Ref held = Ref::new_ref(candidate);  // the module's file may be looked up through Python code
  Ref file = attribute(module.get(), names[module.file]);
  return is_library_function(names, candidate, module.get(), file.get(), name);
}

bool is_method_of(const Context &names, PyTypeObject *type, Name name, const CodeModule &module) {
  return are_methods_of(names, type, module, {name});
}

bool are_methods_of(const Context &names, PyTypeObject *type, const CodeModule &module,
                    std::initializer_list<Name> rows) {
  if (!module.module) {
    return false;
  }
  for (Name row : rows) {
    Ref file = attribute(module.get(), names[module.file]);
    if (!is_library_method(names, type, names[row], module.get(), file.get())) {
      return false;
    }
  }
  return true;
}

bool are_functions_of(const Context &names, const CodeModule &module, std::initializer_list<Name> rows) {
  for (Name row : rows) {
    if (!module.module ||
        !is_code_of(names, attribute(module.get(), names[row]).get(), module, text_of(row))) {
      return false;
    }
  }
  return true;
}

bool uses_own_builtins(const Context &names, PyObject *module, std::initializer_list<Name> used) {
  PyObject *globals = PyModule_GetDict(module);
  Ref builtins = Ref::new_ref(entry(globals, names[Name::module_builtins]));
  if (builtins && PyModule_Check(builtins.get())) {
    builtins = Ref::new_ref(PyModule_GetDict(builtins.get()));
  }
  Ref builtins_module = loaded_module(names[Name::builtins_loaded]);
  if (!builtins || !PyDict_Check(builtins.get()) || !builtins_module ||
      builtins.get() != PyModule_GetDict(builtins_module.get())) {
    return false;
  }
  RowCheck rows(names);
  for (Name name : used) {
    if (!rows.holds(name, entry(builtins.get(), names[name])) || entry(globals, names[name]) != nullptr) {
      return false;
    }
  }
  return true;
}

std::optional<Ref> join_raw_paths(const Context &names, PyObject *directory, PyObject *name) {
  PyObject *raw = nullptr;
  if (!read_slot(directory, names[Name::path_raw_paths], raw) || raw == nullptr || !PyList_CheckExact(raw)) {
    return std::nullopt;
  }
  // A copy made as [].extend(raw) makes it: allocated to its size.
  Ref segments = Ref::steal(PyList_GetSlice(raw, 0, PyList_GET_SIZE(raw)));
  append(segments.get(), name);
  Ref no_arguments = Ref::steal(PyTuple_New(0));
  Ref child = Ref::steal(PyBaseObject_Type.tp_new(Py_TYPE(directory), no_arguments.get(), nullptr));
  check(PyObject_SetAttr(child.get(), names[Name::path_raw_paths], segments.get()));
  return child;
}

std::optional<Ref> text_of_unparsed(const Context &names, PyObject *path) {
  for (Name computed : {Name::path_str_cached, Name::path_drv, Name::path_root, Name::path_tail_cached}) {
    PyObject *value = nullptr;
    if (!read_slot(path, names[computed], value) || value != nullptr) {
      return std::nullopt;
    }
  }
  PyObject *raw = nullptr;
  Ref sys = loaded_module(names[Name::sys_loaded]);
  Ref intern = sys ? attribute(sys.get(), names[Name::sys_intern]) : Ref();
  if (!read_slot(path, names[Name::path_raw_paths], raw) || raw == nullptr || !PyList_CheckExact(raw) ||
      !intern || !PyCFunction_Check(intern.get()) || PyCFunction_GET_SELF(intern.get()) != sys.get() ||
      std::strcmp(reinterpret_cast<PyCFunctionObject *>(intern.get())->m_ml->ml_name, "intern") != 0) {
    return std::nullopt;
  }
  Ref held_segments = Ref::new_ref(raw);
  Py_ssize_t count = PyList_GET_SIZE(raw);
  for (Py_ssize_t index = 0; index < count; ++index) {
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(raw, index))) {
      return std::nullopt;
    }
  }
  Ref separator = Ref::steal(PyUnicode_FromOrdinal('/'));
  Ref empty = Ref::steal(PyUnicode_New(0, 0));
  auto starts_with_separator = [&](PyObject *text, Py_ssize_t at) {
    return PyUnicode_GET_LENGTH(text) > at && PyUnicode_READ_CHAR(text, at) == '/';
  };
  // posixpath.join(*segments): a segment from "/" on replaces what came before.
  Ref joined = count != 0 ? Ref::new_ref(PyList_GET_ITEM(raw, 0)) : empty.copy();
  for (Py_ssize_t index = 1; index < count; ++index) {
    PyObject *segment = PyList_GET_ITEM(raw, index);
    Py_ssize_t length = PyUnicode_GET_LENGTH(joined.get());
    if (starts_with_separator(segment, 0) || length == 0) {
      joined = Ref::new_ref(segment);
    } else if (PyUnicode_READ_CHAR(joined.get(), length - 1) == '/') {
      joined = Ref::steal(PyUnicode_Concat(joined.get(), segment));
    } else {
      joined = Ref::steal(
          PyUnicode_Concat(Ref::steal(PyUnicode_Concat(joined.get(), separator.get())).get(), segment));
    }
  }
  // posixpath.splitroot: no root, "/" (also for three or more), or exactly "//".
  Ref root = empty.copy();
  Py_ssize_t length = PyUnicode_GET_LENGTH(joined.get());
  Py_ssize_t root_length = 0;
  if (starts_with_separator(joined.get(), 0)) {
    bool two = starts_with_separator(joined.get(), 1) && !starts_with_separator(joined.get(), 2);
    root_length = two ? 2 : 1;
    root = two ? Ref::steal(PyUnicode_Substring(joined.get(), 0, 2)) : separator.copy();
  }
  Ref tail = new_list();
  if (length != 0) {
    Ref relative = Ref::steal(PyUnicode_Substring(joined.get(), root_length, length));
    Ref pieces = Ref::steal(PyUnicode_Split(relative.get(), separator.get(), -1));
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(pieces.get()); ++index) {
      PyObject *piece = PyList_GET_ITEM(pieces.get(), index);
      if (PyUnicode_GET_LENGTH(piece) != 0 && PyUnicode_CompareWithASCIIString(piece, ".") != 0) {
        append(tail.get(), call(intern.get(), {piece}).get());
      }
    }
  }
  // _format_parsed_parts: drive + root + "/".join(tail), or "." for nothing.
  Ref text = Ref::steal(PyUnicode_Join(separator.get(), tail.get()));
  if (PyUnicode_GET_LENGTH(root.get()) != 0) {
    text =
        Ref::steal(PyUnicode_Concat(Ref::steal(PyUnicode_Concat(empty.get(), root.get())).get(), text.get()));
  }
  if (PyUnicode_GET_LENGTH(text.get()) == 0) {
    text = Ref::steal(PyUnicode_FromOrdinal('.'));
  }
  check(PyObject_SetAttr(path, names[Name::path_drv], empty.get()));
  check(PyObject_SetAttr(path, names[Name::path_root], root.get()));
  check(PyObject_SetAttr(path, names[Name::path_tail_cached], tail.get()));
  check(PyObject_SetAttr(path, names[Name::path_str_cached], text.get()));
  return text;
}

bool PlainPaths::decide_raw_paths(PyTypeObject *type, PyObject *pathlib, Use use) {
  // What the decision reads is noted, so that later it is checked again rather than decided anew.
  NotingLookups noting(verdict_.grounds);
  std::optional<RawPathsPathlib> code = raw_paths_pathlib(context_, pathlib);
  if (!code) {
    return false;
  }
  switch (use) {
    case exists_use:
      if (!exists_is_standard(context_, type, *code)) {
        return false;
      }
      verdict_.ignored_errnos = attribute(code->abstract.get(), context_[Name::ignored_errnos]);
      return bool(verdict_.ignored_errnos);
    case read: return read_is_standard(context_, type, *code);
    case join_use: return join_is_standard(context_, type, *code);
    default: return text_is_standard(context_, type, *code);
  }
}

}  // namespace marks
