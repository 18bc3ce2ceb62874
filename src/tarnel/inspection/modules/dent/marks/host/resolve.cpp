// Host recognition for `path.resolve()` and `root in path.parents` (see resolve.hpp): whether
// resolve, os.path.realpath and the parents' sequence are the standard library's own, each
// version's realpath made here, the rest of resolve, and the parents compared.
//
// 3.11 and 3.12:                                  3.13:
//     def resolve(self, strict=False):                def resolve(self, strict=False):
//         try:                                            return self.with_segments(
//             s = os.path.realpath(self, strict=strict)       os.path.realpath(self, strict=strict))
//         except OSError as e:
//             check_eloop(e)
//             raise
//         p = self._from_parts((s,))   # 3.12: self.with_segments(s)
//         if not strict:
//             try:
//                 p.stat()
//             except OSError as e:
//                 check_eloop(e)
//         return p
//
// realpath is made on the path's str by system/realpath, as posixpath's code makes it on strs,
// with its lstat, readlink and getcwd calls in the same order (the interpreter lock held
// throughout). The path is then made and stat'ed as pathlib's code makes it (the stat releasing
// the lock, as os.stat does: nothing after it rests on what was judged before), and the loop check
// looks up the names check_eloop names, as its code does.
#include "host/resolve.hpp"

#include <cstring>
#include <optional>

#include "host/compat.hpp"
#include "host/pathlib.hpp"
#include "host/versions.hpp"
#include "system/realpath.hpp"
#include "system/system.hpp"

namespace marks {
namespace {

using system::concat;
using system::is_ascii;
using system::starts_with_separator;
using system::substring;

// The module running the methods of `path` (pathlib; 3.13: pathlib._local), where the path is an
// exact PosixPath without attributes of its own and this pathlib is one resolve is proven on; an
// empty Ref otherwise.
Ref plain_path_methods(const Context &names, PyObject *path) {
  PyTypeObject *type = Py_TYPE(path);
  Ref pathlib = loaded_module(names[Name::pathlib_loaded]);
  Ref posix_path = pathlib ? attribute(pathlib.get(), names[Name::posix_path]) : Ref();
  Ref methods = running_pathlib() == Pathlib::package ? loaded_module(names[Name::pathlib_local_loaded])
                                                      : std::move(pathlib);
  // By hand: rows say what a class holds, not which class an object is or whether it has a dict.
  bool plain = is_proven(FastPath::resolve) && running_pathlib() != Pathlib::other && posix_path &&
               as_object(type) == posix_path.get() && type->tp_dictoffset == 0;
  return plain ? std::move(methods) : Ref();
}

// Whether realpath's code in `posixpath` and the os calls and builtins it makes are the standard
// library's own.
bool realpath_is_standard(const Context &names, PyObject *posixpath) {
  bool joined = running_pathlib() != Pathlib::package;           // _joinrealpath, then abspath
  bool first_rows = running_pathlib() == Pathlib::parsed_parts;  // 3.11's rows of posixpath
  // The modules it names, looked up by hand: the rows below are checked in them.
  Ref os = attribute(posixpath, names[first_rows ? Name::realpath_os : Name::posixpath_os]);
  Ref stat = attribute(posixpath, names[Name::realpath_stat]);
  RowCheck rows(names);
  CodeModule own{Ref::new_ref(posixpath)};
  if (!os || !PyModule_Check(os.get()) || !stat || !PyModule_Check(stat.get()) ||
      !rows.of(posixpath, {Name::realpath}, own) ||
      !rows.of(os.get(), {Name::os_fspath, Name::os_lstat, Name::os_readlink, Name::os_getcwd}) ||
      !rows.of(stat.get(), {Name::stat_is_link})) {
    return false;
  }
  if (!joined) {
    return rows.of(posixpath, {Name::posixpath_isinstance, Name::posixpath_bytes});
  }
  // Of each pair of rows, the one of the running interpreter is checked.
  return rows.of(posixpath,
                 {Name::realpath_join_real_path, Name::realpath_abspath, Name::realpath_isabs,
                  Name::realpath_split, Name::realpath_join, Name::posixpath_join, Name::realpath_get_sep,
                  Name::posixpath_get_sep, Name::realpath_normpath, Name::realpath_native_normpath,
                  Name::realpath_isinstance, Name::posixpath_isinstance, Name::realpath_bytes,
                  Name::posixpath_bytes, Name::realpath_map, Name::posixpath_map},
                 own);
}

// The module running the methods of `path` (whose names check_eloop looks up), when `path.resolve()`
// runs pathlib's own `resolve(self, strict=False)` on an exact PosixPath, calling posixpath's own
// realpath; an empty Ref otherwise.
Ref standard_resolve(const Context &names, PyObject *path) {
  Ref methods = plain_path_methods(names, path);
  if (!methods ||
      !RowCheck(names).of(Py_TYPE(path),
                          {Name::posix_path_getattribute, Name::path_resolve, Name::path_resolve_defaults},
                          CodeModule{methods.copy()})) {
    return Ref();
  }
  Ref os = attribute(methods.get(), names[Name::pathlib_os]);
  Ref posixpath = os && PyModule_Check(os.get()) ? attribute(os.get(), names[Name::os_path]) : Ref();
  if (!posixpath || !PyModule_Check(posixpath.get()) || !realpath_is_standard(names, posixpath.get())) {
    return Ref();
  }
  return methods;
}

// A global of `module`'s code, as its functions look it up: the module's namespace, then its
// builtins.
Ref global_of(const Context &names, PyObject *module, Name name) {
  PyObject *key = names[name];
  PyObject *globals = PyModule_GetDict(module);
  if (PyObject *found = PyDict_GetItemWithError(globals, key)) {
    return Ref::new_ref(found);
  }
  if (PyErr_Occurred()) {
    throw PyError{};
  }
  PyObject *builtins = PyDict_GetItemWithError(globals, names[Name::module_builtins]);
  if (builtins == nullptr && PyErr_Occurred()) {
    throw PyError{};
  }
  Ref held = builtins != nullptr ? Ref::new_ref(builtins) : Ref::new_ref(PyEval_GetBuiltins());
  if (PyModule_Check(held.get())) {
    held = Ref::new_ref(PyModule_GetDict(held.get()));
  }
  PyObject *found = PyObject_GetItem(held.get(), key);
  if (found == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
  }
  return Ref::steal(found);
}

// check_eloop(e), within the `except OSError as e:` that caught `error`:
//     winerror = getattr(e, 'winerror', 0)
//     if e.errno == ELOOP or winerror == _WINERROR_CANT_RESOLVE_FILENAME:
//         raise RuntimeError("Symlink loop from %r" % e.filename)
void check_loop(const Context &names, PyObject *pathlib, PyObject *error) {
  HandlingError handling(error);
  Ref winerror = call(global_of(names, pathlib, Name::abc_getattr).get(),
                      {error, text("winerror").get(), integer(0).get()});
  auto equal = [](PyObject *left, PyObject *right) {
    return truthy(Ref::steal(PyObject_RichCompare(left, right, Py_EQ)).get());
  };
  if (!equal(getattr(error, text("errno").get()).get(),
             global_of(names, pathlib, Name::resolve_loop_errno).get()) &&
      !equal(winerror.get(), global_of(names, pathlib, Name::resolve_loop_winerror).get())) {
    return;
  }
  Ref runtime_error = global_of(names, pathlib, Name::resolve_runtime_error);
  Ref message = Ref::steal(
      PyNumber_Remainder(text("Symlink loop from %r").get(), getattr(error, text("filename").get()).get()));
  Ref made = call(runtime_error.get(), {message.get()});
  // raise made
  if (PyExceptionInstance_Check(made.get())) {
    PyErr_SetObject(as_object(Py_TYPE(made.get())), made.get());
  } else if (PyExceptionClass_Check(made.get())) {
    PyErr_SetNone(made.get());
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  throw PyError{};
}

// Runs `step`; an OSError it raises goes through check_loop, then on (`reraise`) or is dropped.
template <class Step>
void checking_loops(const Context &names, PyObject *pathlib, bool reraise, Step &&step) {
  try {
    step();
  } catch (PyError &) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) {
      throw;
    }
    PendingError caught;
    check_loop(names, pathlib, caught.details()[1].get());
    if (reraise) {
      caught.raise();
    }
  }
}

// `root in path.parents`: `parents` makes a _PathParents of the path's parsed parts, whose
// `__contains__` (Sequence's) compares `v is root or v == root` for each parent made by
// `__getitem__` in turn, from the nearest; `==` is PurePath.__eq__: the parts compared (3.11:
// `_cparts`, the posix flavour's casefold_parts keeping them) or the strs (3.12: as
// `_is_case_sensitive(flavour)` says; 3.13: posixpath's, as they are).
bool parents_are_standard(const Context &names, PlainPaths &paths, PyObject *path) {
  PyTypeObject *type = Py_TYPE(path);
  Pathlib layout = running_pathlib();
  bool first = layout == Pathlib::parsed_parts;
  Ref methods = plain_path_methods(names, path);
  Ref abstract_collections = loaded_module(names[Name::collections_abc_loaded]);
  if (!methods || !abstract_collections) {
    return false;
  }
  Ref parents_class = attribute(methods.get(), names[Name::parents_class]);
  if (!parents_class || !PyType_Check(parents_class.get())) {
    return false;
  }
  Ref pure_path = attribute(methods.get(), names[first ? Name::parents_pure_path : Name::local_pure_path]);
  CodeModule own{methods.copy()};
  RowCheck rows(names);
  // By hand, what no row says: a metaclass's call, and that the path is a PurePath.
  bool common =
      Py_TYPE(parents_class.get())->tp_call == PyType_Type.tp_call && pure_path &&
      Py_IS_TYPE(pure_path.get(), &PyType_Type) &&
      PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(pure_path.get())) &&
      rows.of(parents_class.get(),
              {Name::parents_new, Name::parents_getattribute, Name::parents_setattr, Name::parents_drv,
               Name::parents_root, Name::parents_parts, Name::parents_path_class, Name::parents_tail,
               Name::parents_path, Name::parents_init, Name::parents_length, Name::parents_item},
              own) &&
      rows.of(parents_class.get(), {Name::sequence_contains, Name::sequence_iter},
              CodeModule{abstract_collections.copy()}) &&
      rows.of(type,
              {Name::posix_path_getattribute, Name::posix_path_setattr, Name::path_parents, Name::path_eq},
              own) &&
      rows.of(methods.get(),
              {Name::local_isinstance, Name::local_len, Name::parents_slice, Name::parents_index_error}) &&
      rows.of(abstract_collections.get(), {Name::sequence_index_error});
  if (!common) {
    return false;
  }
  Ref flavour = type_lookup(type, names[Name::path_flavour]);
  if (first) {
    return rows.of(type,
                   {Name::path_from_parsed_parts, Name::path_cparts, Name::path_cached_cparts, Name::path_drv,
                    Name::path_root, Name::path_parts},
                   own) &&
           flavour &&
           rows.of(as_object(Py_TYPE(flavour.get())),
                   {Name::posix_flavour_getattribute, Name::posix_flavour_get}) &&
           rows.of(flavour.get(), {Name::flavour_casefold_parts}, own) &&
           rows.of(methods.get(), {Name::parents_type, Name::local_object});
  }
  bool made_plainly = rows.of(type,
                              {Name::parents_from_parsed_parts, Name::path_str_normcase,
                               Name::path_str_normcase_cached, Name::path_from_parsed_string},
                              own) &&
                      paths.joins_plainly(path) && paths.texts_plainly(path);
  if (!made_plainly) {
    return false;
  }
  if (layout == Pathlib::package) {
    // By hand: the parser is the very module pathlib names posixpath.
    Ref posixpath = attribute(methods.get(), names[Name::parents_posixpath]);
    return posixpath && type_lookup(type, names[Name::path_parser]).get() == posixpath.get();
  }
  // By hand: the case test is the code of the function a cache wraps, whose name is not the name
  // of the attribute (`__wrapped__`) a row would look it up by.
  Ref sensitivity = attribute(methods.get(), names[Name::case_sensitivity]);
  Ref functools = loaded_module(names[Name::functools_native_loaded]);
  Ref cache_wrapper = functools ? attribute(functools.get(), names[Name::cache_wrapper]) : Ref();
  return sensitivity && cache_wrapper && as_object(Py_TYPE(sensitivity.get())) == cache_wrapper.get() &&
         is_library_function(names, attribute(sensitivity.get(), names[Name::case_sensitivity_code]).get(),
                             methods.get(), nullptr, "_is_case_sensitive") &&
         flavour && PyModule_Check(flavour.get()) &&
         rows.of(flavour.get(), {Name::posixpath_normcase}, CodeModule{flavour.copy()});
}

// A slot's value, held; an empty Ref where it is unset.
Ref slot_value(PyObject *object, PyObject *name) {
  PyObject *value = nullptr;
  return read_slot(object, name, value) ? Ref::new_ref(value) : Ref();
}

// The path resolve makes of the resolved str, made here where pathlib's code for it is the
// library's own: 3.11's `self._from_parts((s,))`, whose parse keeps the root and each part
// (sys.intern'ed, last first) of an absolute str; 3.12's and 3.13's `self.with_segments(s)`, a
// path of the type whose segments are [s]. Nothing otherwise.
std::optional<Ref> path_made_plainly(const Context &names, PlainPaths &paths, PyObject *methods,
                                     PyObject *path, PyObject *text) {
  PyTypeObject *type = Py_TYPE(path);
  if (!paths.joins_plainly(path)) {
    return std::nullopt;
  }
  Ref no_arguments = Ref::steal(PyTuple_New(0));
  if (running_pathlib() != Pathlib::parsed_parts) {
    Ref made = Ref::steal(PyBaseObject_Type.tp_new(type, no_arguments.get(), nullptr));
    Ref segments = Ref::steal(PyList_New(0));
    append(segments.get(), text);
    check(PyObject_SetAttr(made.get(), names[Name::path_raw_paths], segments.get()));
    return made;
  }
  if (!RowCheck(names).of(type, {Name::path_from_parts}, CodeModule{Ref::new_ref(methods)}) ||
      !starts_with_separator(text)) {
    return std::nullopt;
  }
  // splitroot: exactly two leading separators are a root of their own, any other number one.
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  Py_ssize_t leading = 0;
  while (leading < length && PyUnicode_READ_CHAR(text, leading) == '/') {
    ++leading;
  }
  Ref root = leading == 2 ? substring(text, 0, 2) : Ref::steal(PyUnicode_FromOrdinal('/'));
  Ref separator = Ref::steal(PyUnicode_FromOrdinal('/'));
  Ref pieces = Ref::steal(PyUnicode_Split(substring(text, leading, length).get(), separator.get(), -1));
  Ref parts = new_list();
  for (Py_ssize_t index = PyList_GET_SIZE(pieces.get()) - 1; index >= 0; --index) {
    PyObject *piece = PyList_GET_ITEM(pieces.get(), index);
    if (PyUnicode_GET_LENGTH(piece) != 0 && !is_ascii(piece, ".")) {
      PyObject *part = Py_NewRef(piece);
      PyUnicode_InternInPlace(&part);
      append(parts.get(), Ref::steal(part).get());
    }
  }
  append(parts.get(), root.get());
  check(PyList_Reverse(parts.get()));
  Ref made = Ref::steal(PyBaseObject_Type.tp_new(type, no_arguments.get(), nullptr));
  check(PyObject_SetAttr(made.get(), names[Name::path_drv], Ref::steal(PyUnicode_New(0, 0)).get()));
  check(PyObject_SetAttr(made.get(), names[Name::path_root], root.get()));
  check(PyObject_SetAttr(made.get(), names[Name::path_parts], parts.get()));
  return made;
}

// Whether `path.stat()` is pathlib's own `stat(self, *, follow_symlinks=True)`, calling os.stat
// of the path's str, made as pathlib makes it.
bool stats_plainly(const Context &names, PlainPaths &paths, PyObject *methods, PyObject *path) {
  Ref os = attribute(methods, names[Name::pathlib_os]);
  RowCheck rows(names);
  return rows.of(Py_TYPE(path), {Name::path_stat, Name::path_stat_defaults},
                 CodeModule{Ref::new_ref(methods)}) &&
         os && PyModule_Check(os.get()) && rows.of(os.get(), {Name::os_stat}) && paths.texts_plainly(path);
}

}  // namespace

Ref resolve(const Context &names, PlainPaths &paths, PyObject *path) {
  Ref methods = standard_resolve(names, path);
  // Room for the host's own frames of realpath, whatever the nesting of links leaves to it.
  constexpr int least_room = 64;
  RecursionRoom room = recursion_room();
  bool roomy = room.python > least_room && room.c > least_room && !room.overflowed;
  std::optional<Ref> filename = methods && roomy ? paths.text(path) : std::nullopt;
  bool has_null =
      filename && PyUnicode_FindChar(filename->get(), 0, 0, PyUnicode_GET_LENGTH(filename->get()), 1) != -1;
  std::optional<Ref> real;
  if (filename && !has_null) {
    if (running_pathlib() == Pathlib::package) {
      real = system::stacked_real_path(filename->get());
    } else {
      checking_loops(names, methods.get(), true,
                     [&] { real = system::joined_real_path(filename->get(), room.python - least_room); });
    }
  }
  if (!real) {
    return call_method(path, names[Name::resolve]);
  }
  std::optional<Ref> plainly_made = path_made_plainly(names, paths, methods.get(), path, real->get());
  bool other_code_ran = !plainly_made;  // then the stat is asked of the path too
  Ref made;
  if (plainly_made) {
    made = std::move(*plainly_made);
  } else if (running_pathlib() == Pathlib::parsed_parts) {
    Ref parts = Ref::steal(PyTuple_Pack(1, real->get()));
    made = call_method(path, names[Name::path_from_parts], {parts.get()});
  } else {
    made = call_method(path, names[Name::path_with_segments], {real->get()});
  }
  if (running_pathlib() != Pathlib::package) {
    // p.stat(), for the loop check alone: os.stat's error, naming the str it made of the path, goes
    // to check_eloop.
    std::optional<Ref> text = !other_code_ran && stats_plainly(names, paths, methods.get(), made.get())
                                  ? paths.text(made.get())
                                  : std::nullopt;
    if (text) {
      int error = system::status_error(system::EncodedPath(text->get()));
      checking_loops(names, methods.get(), false, [&] {
        if (error != 0) {
          system::raise_os_error(error, text->get());
        }
      });
    } else {
      checking_loops(names, methods.get(), false, [&] { call_method(made.get(), names[Name::path_stat]); });
    }
  }
  return made;
}

std::optional<bool> has_ancestor(const Context &names, PlainPaths &paths, PyObject *path,
                                 PyObject *ancestor) {
  if (Py_TYPE(path) != Py_TYPE(ancestor) || !parents_are_standard(names, paths, path)) {
    return std::nullopt;
  }
  Pathlib layout = running_pathlib();
  if (layout == Pathlib::parsed_parts) {
    Ref drive = slot_value(path, names[Name::path_drv]);
    Ref root = slot_value(path, names[Name::path_root]);
    Ref parts = slot_value(path, names[Name::path_parts]);
    Ref ancestor_parts = slot_value(ancestor, names[Name::path_parts]);
    if (!drive || !root || !parts || !ancestor_parts || !PyUnicode_CheckExact(drive.get()) ||
        !PyUnicode_CheckExact(root.get()) || !PyList_CheckExact(parts.get()) ||
        !PyList_CheckExact(ancestor_parts.get())) {
      return std::nullopt;
    }
    Py_ssize_t count = PyList_GET_SIZE(parts.get());
    Py_ssize_t parents =
        PyUnicode_GET_LENGTH(drive.get()) != 0 || PyUnicode_GET_LENGTH(root.get()) != 0 ? count - 1 : count;
    if (parents <= 0) {
      return false;
    }
    // The first comparison caches the ancestor's parts as its `_cparts`.
    if (!slot_value(ancestor, names[Name::path_cached_cparts])) {
      check(PyObject_SetAttr(ancestor, names[Name::path_cached_cparts], ancestor_parts.get()));
    }
    // parents[i] holds parts[:count - 1 - i]: the ancestor matches the one of its own length.
    Py_ssize_t length = PyList_GET_SIZE(ancestor_parts.get());
    if (length < count - parents || length > count - 1) {
      return false;
    }
    Ref prefix = Ref::steal(PyList_GetSlice(parts.get(), 0, length));
    return truthy(Ref::steal(PyObject_RichCompare(prefix.get(), ancestor_parts.get(), Py_EQ)).get());
  }
  // 3.12 and 3.13: the parents' strs, drv + root + "/".join(tail[:m]) from the nearest.
  Ref ancestor_text = slot_value(ancestor, names[Name::path_str_cached]);
  Ref normalized_ancestor = slot_value(ancestor, names[Name::path_str_normcase_cached]);
  if ((ancestor_text && !PyUnicode_CheckExact(ancestor_text.get())) ||
      (normalized_ancestor && !PyUnicode_CheckExact(normalized_ancestor.get()))) {
    return std::nullopt;
  }
  if (layout == Pathlib::package && !slot_value(path, names[Name::path_drv])) {
    // _PathParents(path) parses the path (its drive, root and _tail), which makes no str.
    if (slot_value(path, names[Name::path_str_cached]) || !paths.text(path)) {
      return std::nullopt;
    }
    check(PyObject_SetAttr(path, names[Name::path_str_cached], nullptr));
  }
  Ref drive = slot_value(path, names[Name::path_drv]);
  Ref root = slot_value(path, names[Name::path_root]);
  Ref tail = slot_value(path, names[Name::path_tail_cached]);
  if (!drive || !root || !tail || !PyUnicode_CheckExact(drive.get()) || !PyUnicode_CheckExact(root.get()) ||
      !PyList_CheckExact(tail.get()) ||
      (PyUnicode_GET_LENGTH(drive.get()) == 0 && PyUnicode_GET_LENGTH(root.get()) == 0)) {
    return std::nullopt;
  }
  if (!ancestor_text) {
    std::optional<Ref> made = paths.text(ancestor);
    if (!made) {
      return std::nullopt;
    }
    ancestor_text = std::move(*made);
  }
  Ref anchor = concat(drive.get(), root.get());
  Ref separator = Ref::steal(PyUnicode_FromOrdinal('/'));
  // 3.12's _str_normcase asks `_is_case_sensitive(flavour)`, true for posixpath (its normcase
  // keeps the case), for each str it keeps: asked as often, for the cache's counts.
  Ref sensitivity = layout == Pathlib::raw_paths ? attribute(loaded_module(names[Name::pathlib_loaded]).get(),
                                                             names[Name::case_sensitivity])
                                                 : Ref();
  Ref flavour = type_lookup(Py_TYPE(path), names[Name::path_flavour]);
  auto normalized = [&](Ref text) {
    if (sensitivity) {
      call(sensitivity.get(), {flavour.get()});
    }
    return text;
  };
  for (Py_ssize_t length = PyList_GET_SIZE(tail.get()) - 1; length >= 0; --length) {
    Ref parts = Ref::steal(PyList_GetSlice(tail.get(), 0, length));
    Ref parent =
        normalized(concat(anchor.get(), Ref::steal(PyUnicode_Join(separator.get(), parts.get())).get()));
    if (!normalized_ancestor) {
      normalized_ancestor = normalized(ancestor_text.copy());
      check(PyObject_SetAttr(ancestor, names[Name::path_str_normcase_cached], normalized_ancestor.get()));
    }
    if (PyUnicode_Compare(parent.get(), normalized_ancestor.get()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace marks
