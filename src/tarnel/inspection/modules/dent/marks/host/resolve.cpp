// Host recognition for `path.resolve()` (see resolve.hpp): whether resolve and os.path.realpath
// are the standard library's own, each version's realpath made here, and the rest of resolve.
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
// realpath is recursive up to 3.12 (_joinrealpath, then abspath) and keeps a stack of the parts
// left in 3.13, which also makes no stat to find a loop. Both are made here on the path's str, as
// posixpath's code makes them on strs, with its lstat, readlink and getcwd calls in the same
// order. The interpreter lock stays held from the first call to the last: the host releases it
// around each, and another thread might then rebind a function that the next step looks up; with
// it held, the calls are all made as the host makes them when no other thread happens to run
// meanwhile, so nothing a thread can see differs. The path is then made and stat'ed through the
// path's own methods, and the loop check looks up the names check_eloop names, as their code does.
#include "host/resolve.hpp"

#include <optional>

#include "host/compat.hpp"
#include "host/pathlib.hpp"
#include "host/versions.hpp"
#include "system.hpp"

namespace marks {
namespace {

// What resolve's code reaches on a plain path: the module running PosixPath's methods (pathlib,
// 3.13: pathlib._local) and the os.path module it calls realpath of.
struct ResolveCode {
  Ref methods;
  Ref posixpath;
};

// Whether realpath's code in `posixpath` and the os calls and builtins it makes are the standard
// library's own.
bool realpath_is_standard(const Context &names, PyObject *posixpath) {
  bool joined = running_pathlib() != Pathlib::package;           // _joinrealpath, then abspath
  bool first_rows = running_pathlib() == Pathlib::parsed_parts;  // 3.11's rows of posixpath
  Ref os = attribute(posixpath, names[first_rows ? Name::realpath_os : Name::posixpath_os]);
  Ref posix = loaded_module(names[Name::posix_loaded]);
  Ref stat = attribute(posixpath, names[Name::realpath_stat]);
  Ref stat_native = loaded_module(names[Name::stat_accelerator_loaded]);
  if (!os || !PyModule_Check(os.get()) || !posix || !stat || !PyModule_Check(stat.get()) || !stat_native ||
      !is_function_in(attribute(posixpath, names[Name::realpath]).get(), posixpath, "realpath") ||
      !is_builtin_of(os.get(), names[Name::os_fspath], posix.get(), "fspath") ||
      !is_builtin_of(os.get(), names[Name::os_lstat], posix.get(), "lstat") ||
      !is_builtin_of(os.get(), names[Name::os_readlink], posix.get(), "readlink") ||
      !is_builtin_of(os.get(), names[Name::os_getcwd], posix.get(), "getcwd") ||
      !is_builtin_of(stat.get(), names[Name::stat_is_link], stat_native.get(), "S_ISLNK")) {
    return false;
  }
  if (!joined) {
    return uses_own_builtins(
        names, posixpath,
        {{Name::posixpath_isinstance, nullptr}, {Name::posixpath_bytes, as_object(&PyBytes_Type)}});
  }
  auto is_own = [&](Name name, const char *function_name) {
    return is_function_in(attribute(posixpath, names[name]).get(), posixpath, function_name);
  };
  return is_own(Name::realpath_join_real_path, "_joinrealpath") &&
         is_own(Name::realpath_abspath, "abspath") && is_own(Name::realpath_isabs, "isabs") &&
         is_own(Name::realpath_split, "split") &&
         is_own(first_rows ? Name::realpath_join : Name::posixpath_join, "join") &&
         is_own(first_rows ? Name::realpath_get_sep : Name::posixpath_get_sep, "_get_sep") &&
         is_own(Name::realpath_normpath, "normpath") &&
         is_builtin_of(posixpath, names[Name::realpath_native_normpath], posix.get(), "_path_normpath") &&
         uses_own_builtins(
             names, posixpath,
             {{first_rows ? Name::realpath_isinstance : Name::posixpath_isinstance, nullptr},
              {first_rows ? Name::realpath_bytes : Name::posixpath_bytes, as_object(&PyBytes_Type)},
              {first_rows ? Name::realpath_map : Name::posixpath_map, as_object(&PyMap_Type)}});
}

// The code `path.resolve()` runs, when it is pathlib's own `resolve(self, strict=False)` on an
// exact PosixPath, calling posixpath's own realpath; nothing otherwise.
std::optional<ResolveCode> standard_resolve(const Context &names, PyObject *path) {
  PyTypeObject *type = Py_TYPE(path);
  Ref pathlib = loaded_module(names[Name::pathlib_loaded]);
  Ref posix_path = pathlib ? attribute(pathlib.get(), names[Name::posix_path]) : Ref();
  Ref methods = running_pathlib() == Pathlib::package ? loaded_module(names[Name::pathlib_local_loaded])
                                                      : pathlib.copy();
  if (!is_proven(FastPath::resolve) || running_pathlib() == Pathlib::other || !posix_path || !methods ||
      as_object(type) != posix_path.get() || type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_dictoffset != 0) {
    return std::nullopt;
  }
  Ref resolve = Ref::new_ref(_PyType_Lookup(type, names[Name::path_resolve]));
  PyObject *defaults =
      resolve && PyFunction_Check(resolve.get()) ? PyFunction_GET_DEFAULTS(resolve.get()) : nullptr;
  if (!is_function_in(resolve.get(), methods.get(), "resolve") || defaults == nullptr ||
      !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 1 ||
      PyTuple_GET_ITEM(defaults, 0) != Py_False) {
    return std::nullopt;
  }
  Ref os = attribute(methods.get(), names[Name::pathlib_os]);
  Ref posixpath = os && PyModule_Check(os.get()) ? attribute(os.get(), names[Name::os_path]) : Ref();
  if (!posixpath || !PyModule_Check(posixpath.get()) || !realpath_is_standard(names, posixpath.get())) {
    return std::nullopt;
  }
  return ResolveCode{std::move(methods), std::move(posixpath)};
}

// posixpath's operations on the strs of a resolution.
bool starts_with_separator(PyObject *text) {
  return PyUnicode_GET_LENGTH(text) != 0 && PyUnicode_READ_CHAR(text, 0) == '/';
}

bool is_ascii(PyObject *text, const char *expected) {
  return PyUnicode_CompareWithASCIIString(text, expected) == 0;
}

Ref concat(PyObject *left, PyObject *right) { return Ref::steal(PyUnicode_Concat(left, right)); }

Ref substring(PyObject *text, Py_ssize_t start, Py_ssize_t end) {
  return Ref::steal(PyUnicode_Substring(text, start, end));
}

// The index of the first (direction 1) or last (-1) separator in `text`, or -1.
Py_ssize_t find_separator(PyObject *text, int direction) {
  Py_ssize_t at = PyUnicode_FindChar(text, '/', 0, PyUnicode_GET_LENGTH(text), direction);
  if (at == -2) {
    throw PyError{};
  }
  return at;
}

struct Texts {
  Ref separator = Ref::steal(PyUnicode_FromOrdinal('/'));
  Ref parent = text("..");
  Ref empty = Ref::steal(PyUnicode_New(0, 0));
};

// posixpath.join(a, b).
Ref joined(const Texts &texts, PyObject *a, PyObject *b) {
  if (starts_with_separator(b)) {
    return Ref::new_ref(b);
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  if (length == 0 || PyUnicode_READ_CHAR(a, length - 1) == '/') {
    return concat(a, b);
  }
  return concat(a, concat(texts.separator.get(), b).get());
}

// posixpath.split(p): the head (its trailing separators stripped unless it is all separators)
// and the tail.
std::pair<Ref, Ref> split(PyObject *path) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(path);
  Py_ssize_t tail_start = find_separator(path, -1) + 1;
  Py_ssize_t head_end = tail_start;
  while (head_end > 0 && PyUnicode_READ_CHAR(path, head_end - 1) == '/') {
    --head_end;
  }
  return {substring(path, 0, head_end == 0 ? tail_start : head_end), substring(path, tail_start, length)};
}

// posixpath.normpath of an absolute path, as posix._path_normpath makes it: "//" kept where
// exactly two separators lead, "." and empty parts dropped, ".." taking away the part before it.
Ref normalized(const Texts &texts, PyObject *path) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(path);
  Py_ssize_t leading = 0;
  while (leading < length && PyUnicode_READ_CHAR(path, leading) == '/') {
    ++leading;
  }
  Ref parts = Ref::steal(PyUnicode_Split(path, texts.separator.get(), -1));
  Ref kept = new_list();
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(parts.get()); ++index) {
    PyObject *part = PyList_GET_ITEM(parts.get(), index);
    if (PyUnicode_GET_LENGTH(part) == 0 || is_ascii(part, ".")) {
      continue;
    }
    Py_ssize_t count = PyList_GET_SIZE(kept.get());
    if (!is_ascii(part, "..")) {
      append(kept.get(), part);
    } else if (count != 0 && !is_ascii(PyList_GET_ITEM(kept.get(), count - 1), "..")) {
      check(PyList_SetSlice(kept.get(), count - 1, count, nullptr));
    } else if (leading == 0) {
      append(kept.get(), part);
    }
  }
  Ref root = leading == 0   ? texts.empty.copy()
             : leading == 2 ? substring(path, 0, 2)
                            : texts.separator.copy();
  Ref text = concat(root.get(), Ref::steal(PyUnicode_Join(texts.separator.get(), kept.get())).get());
  return PyUnicode_GET_LENGTH(text.get()) != 0 ? std::move(text) : Ref::steal(PyUnicode_FromOrdinal('.'));
}

bool is_link(PyObject *path) {
  system::EncodedPath encoded(path);  // raises what os.lstat's conversion of the str raises
  bool link = false;
  return system::link_status(encoded, link) == 0 && link;
}

// The target of the link `path`, or an empty Ref with the errno in `error`.
Ref link_target(PyObject *path, int &error) {
  system::EncodedPath encoded(path);
  return system::link_target(encoded, error);
}

// realpath of 3.11 and 3.12: `_joinrealpath('', filename, False, {})` resolving each part in turn
// and each link's target within it, then abspath. Links nested deeper than `depth_limit` are
// left to the host, whose recursion limit they would approach.
class JoinedRealPath {
 public:
  explicit JoinedRealPath(int depth_limit) : depth_limit_(depth_limit) {}

  std::optional<Ref> operator()(PyObject *filename) {
    std::optional<Joined> result = join_real_path(texts_.empty.copy(), Ref::new_ref(filename), 0);
    if (!result) {
      return std::nullopt;
    }
    // abspath: the current directory joined in front of a relative path, then normpath.
    Ref path = std::move(result->path);
    if (!starts_with_separator(path.get())) {
      path = joined(texts_, system::current_directory().get(), path.get());
    }
    return normalized(texts_, path.get());
  }

 private:
  struct Joined {
    Ref path;
    bool ok;
  };

  std::optional<Joined> join_real_path(Ref path, Ref rest, int depth) {
    if (starts_with_separator(rest.get())) {
      rest = substring(rest.get(), 1, PyUnicode_GET_LENGTH(rest.get()));
      path = texts_.separator.copy();
    }
    while (PyUnicode_GET_LENGTH(rest.get()) != 0) {
      // name, _, rest = rest.partition(sep)
      Py_ssize_t at = find_separator(rest.get(), 1);
      Ref name = at == -1 ? std::move(rest) : substring(rest.get(), 0, at);
      rest = at == -1 ? texts_.empty.copy() : substring(rest.get(), at + 1, PyUnicode_GET_LENGTH(rest.get()));
      if (PyUnicode_GET_LENGTH(name.get()) == 0 || is_ascii(name.get(), ".")) {
        continue;
      }
      if (is_ascii(name.get(), "..")) {
        if (PyUnicode_GET_LENGTH(path.get()) != 0) {
          auto [head, tail] = split(path.get());
          path = std::move(head);
          if (is_ascii(tail.get(), "..")) {
            path = joined(texts_, joined(texts_, path.get(), texts_.parent.get()).get(), texts_.parent.get());
          }
        } else {
          path = texts_.parent.copy();
        }
        continue;
      }
      Ref new_path = joined(texts_, path.get(), name.get());
      if (!is_link(new_path.get())) {
        path = std::move(new_path);
        continue;
      }
      // An exact str key: the lookup runs no Python code.
      PyObject *known = PyDict_GetItemWithError(seen_.get(), new_path.get());
      if (known == nullptr && PyErr_Occurred()) {
        throw PyError{};
      }
      if (known != nullptr) {
        if (known != Py_None) {
          path = Ref::new_ref(known);
          continue;
        }
        return Joined{joined(texts_, new_path.get(), rest.get()), false};  // a loop
      }
      setitem(seen_.get(), new_path.get(), Py_None);
      if (depth >= depth_limit_) {
        return std::nullopt;
      }
      int error = 0;
      Ref target = link_target(new_path.get(), error);
      if (!target) {
        system::raise_os_error(error, new_path.get());
      }
      std::optional<Joined> inner = join_real_path(std::move(path), std::move(target), depth + 1);
      if (!inner) {
        return std::nullopt;
      }
      if (!inner->ok) {
        return Joined{joined(texts_, inner->path.get(), rest.get()), false};
      }
      path = std::move(inner->path);
      setitem(seen_.get(), new_path.get(), path.get());
    }
    return Joined{std::move(path), true};
  }

  Texts texts_;
  Ref seen_ = new_dict();
  int depth_limit_;
};

// realpath of 3.13: the parts left on a stack, a link's target's parts pushed over it with a
// mark, an unresolvable or looping link kept as it stands.
Ref stacked_real_path(PyObject *filename) {
  Texts texts;
  auto reversed_parts = [&](PyObject *text) {
    Ref parts = Ref::steal(PyUnicode_Split(text, texts.separator.get(), -1));
    check(PyList_Reverse(parts.get()));
    return parts;
  };
  auto pop = [](PyObject *list) {
    Py_ssize_t last = PyList_GET_SIZE(list) - 1;
    Ref item = Ref::new_ref(PyList_GET_ITEM(list, last));
    check(PyList_SetSlice(list, last, last + 1, nullptr));
    return item;
  };
  Ref rest = reversed_parts(filename);
  Ref path = starts_with_separator(filename) ? texts.separator.copy() : system::current_directory();
  Ref seen = new_dict();
  while (PyList_GET_SIZE(rest.get()) != 0) {
    Ref name = pop(rest.get());
    if (name.get() == Py_None) {
      Ref link = pop(rest.get());
      setitem(seen.get(), link.get(), path.get());
      continue;
    }
    if (PyUnicode_GET_LENGTH(name.get()) == 0 || is_ascii(name.get(), ".")) {
      continue;
    }
    if (is_ascii(name.get(), "..")) {
      Py_ssize_t at = find_separator(path.get(), -1);
      if (at == -1) {
        PyErr_SetString(PyExc_ValueError, "substring not found");  // str.rindex's
        throw PyError{};
      }
      path = at == 0 ? texts.separator.copy() : substring(path.get(), 0, at);
      continue;
    }
    Ref new_path = is_ascii(path.get(), "/")
                       ? concat(path.get(), name.get())
                       : concat(concat(path.get(), texts.separator.get()).get(), name.get());
    if (!is_link(new_path.get())) {
      path = std::move(new_path);
      continue;
    }
    PyObject *known = PyDict_GetItemWithError(seen.get(), new_path.get());
    if (known == nullptr && PyErr_Occurred()) {
      throw PyError{};
    }
    if (known != nullptr) {
      path = known != Py_None ? Ref::new_ref(known) : std::move(new_path);  // resolved, or a loop
      continue;
    }
    int error = 0;
    Ref target = link_target(new_path.get(), error);
    if (!target) {
      path = std::move(new_path);
      continue;
    }
    setitem(seen.get(), new_path.get(), Py_None);
    if (starts_with_separator(target.get())) {
      path = texts.separator.copy();
    }
    append(rest.get(), new_path.get());
    append(rest.get(), Py_None);
    Ref target_parts = reversed_parts(target.get());
    Py_ssize_t size = PyList_GET_SIZE(rest.get());
    check(PyList_SetSlice(rest.get(), size, size, target_parts.get()));
  }
  return path;
}

// A global of `module`'s code, as its functions look it up: the module's namespace, then its
// builtins.
Ref global_of(PyObject *module, const char *name) {
  Ref key = text(name);
  PyObject *globals = PyModule_GetDict(module);
  if (PyObject *found = PyDict_GetItemWithError(globals, key.get())) {
    return Ref::new_ref(found);
  }
  if (PyErr_Occurred()) {
    throw PyError{};
  }
  PyObject *builtins =
      PyDict_GetItemWithError(globals, Ref::steal(PyUnicode_FromString("__builtins__")).get());
  if (builtins == nullptr && PyErr_Occurred()) {
    throw PyError{};
  }
  Ref held = builtins != nullptr ? Ref::new_ref(builtins) : Ref::new_ref(PyEval_GetBuiltins());
  if (PyModule_Check(held.get())) {
    held = Ref::new_ref(PyModule_GetDict(held.get()));
  }
  PyObject *found = PyObject_GetItem(held.get(), key.get());
  if (found == nullptr && PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  }
  return Ref::steal(found);
}

// The exception being handled while `error` is, as in an `except` clause; restored on leaving.
class HandledError {
 public:
  explicit HandledError(PyObject *error) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(error);
  }
  HandledError(const HandledError &) = delete;
  HandledError &operator=(const HandledError &) = delete;
  ~HandledError() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
  }

 private:
  PyObject *previous_;
};

// check_eloop(e), within the `except OSError as e:` that caught `error`:
//     winerror = getattr(e, 'winerror', 0)
//     if e.errno == ELOOP or winerror == _WINERROR_CANT_RESOLVE_FILENAME:
//         raise RuntimeError("Symlink loop from %r" % e.filename)
void check_loop(PyObject *pathlib, PyObject *error) {
  HandledError handling(error);
  Ref winerror = call(global_of(pathlib, "getattr").get(), {error, text("winerror").get(), integer(0).get()});
  auto equal = [](PyObject *left, PyObject *right) {
    return truthy(Ref::steal(PyObject_RichCompare(left, right, Py_EQ)).get());
  };
  if (!equal(getattr(error, text("errno").get()).get(), global_of(pathlib, "ELOOP").get()) &&
      !equal(winerror.get(), global_of(pathlib, "_WINERROR_CANT_RESOLVE_FILENAME").get())) {
    return;
  }
  Ref runtime_error = global_of(pathlib, "RuntimeError");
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
void checking_loops(PyObject *pathlib, bool reraise, Step &&step) {
  try {
    step();
  } catch (PyError &) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) {
      throw;
    }
    PendingError caught;
    check_loop(pathlib, caught.details()[1].get());
    if (reraise) {
      caught.raise();
    }
  }
}

}  // namespace

Ref resolve(const Context &names, PlainPaths &paths, PyObject *path) {
  std::optional<ResolveCode> code = standard_resolve(names, path);
  // Room for the host's own frames of realpath, whatever the nesting of links leaves to it.
  constexpr int least_room = 64;
  RecursionRoom room = recursion_room();
  bool roomy = room.python > least_room && room.c > least_room && !room.overflowed;
  std::optional<Ref> filename = code && roomy ? paths.text(path) : std::nullopt;
  bool has_null =
      filename && PyUnicode_FindChar(filename->get(), 0, 0, PyUnicode_GET_LENGTH(filename->get()), 1) != -1;
  std::optional<Ref> real;
  if (filename && !has_null) {
    if (running_pathlib() == Pathlib::package) {
      real = stacked_real_path(filename->get());
    } else {
      checking_loops(code->methods.get(), true,
                     [&] { real = JoinedRealPath(room.python - least_room)(filename->get()); });
    }
  }
  if (!real) {
    Ref resolved = call_method(path, names[Name::resolve]);
    paths.forget();
    return resolved;
  }
  Ref made;
  if (running_pathlib() == Pathlib::parsed_parts) {
    Ref parts = Ref::steal(PyTuple_Pack(1, real->get()));
    made = call_method(path, names[Name::path_from_parts], {parts.get()});
  } else {
    made = call_method(path, names[Name::path_with_segments], {real->get()});
  }
  if (running_pathlib() != Pathlib::package) {
    checking_loops(code->methods.get(), false, [&] { call_method(made.get(), names[Name::path_stat]); });
  }
  paths.forget();
  return made;
}

}  // namespace marks
