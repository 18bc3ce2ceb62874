// Host recognition for the pathlib of 3.12 and 3.13, whose paths keep the segments they were made
// from; and the str of such a path made as pathlib makes it.
#include <optional>
#include <vector>

#include "host/compat.hpp"
#include "host/pathlib.hpp"
#include "host/versions.hpp"

namespace marks {

// pathlib of 3.12 and 3.13. A path keeps the segments it was made from (`_raw_paths`) and parses
// them only when asked, so `directory / name` is a new path of the directory's segments and the
// name. 3.13 splits the code over pathlib._local and pathlib._abc; the rows each checks say where
// the chains of calls differ.

// directory / name -> (3.12: self.joinpath(name) ->) self.with_segments(self, name) ->
// type(self)(self, name): Path.__new__ -> object.__new__(cls), and Path.__init__ ->
// PurePath.__init__, which sets `_raw_paths` to the directory's `_raw_paths` plus
// os.fspath(name), a str's own self.
bool joins_raw_paths_plainly(RowCheck &rows, PyTypeObject *type, const PathlibCode &code) {
  const Context &names = rows.names();
  const CodeModule &local = code.local;
  // with_segments is PurePathBase's on 3.13.
  const CodeModule &segments_owner = running_pathlib() == Pathlib::package ? code.abstract : local;
  if (!Py_IS_TYPE(as_object(type), &PyType_Type) || type->tp_dictoffset != 0 ||
      !rows.of(type, {Name::posix_path_setattr, Name::path_truediv, Name::path_joinpath, Name::path_new},
               local) ||
      !rows.of(type, {Name::path_with_segments}, segments_owner)) {
    return false;
  }
  // Path.__init__ and the __init__ its super() call reaches, named here: no row says which class
  // of the MRO the super() call lands in.
  Ref held_mro = Ref::new_ref(type->tp_mro);  // the checks below may run Python code
  PyObject *mro = held_mro.get();
  const char *const inits[] = {"Path.__init__", "PurePath.__init__"};
  std::size_t found = 0;
  Ref file = attribute(local.get(), names[local.file]);
  for (Py_ssize_t index = 0; mro != nullptr && index < PyTuple_GET_SIZE(mro) && found < 2; ++index) {
    PyObject *owner_dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, index))->tp_dict;
    Name init = found == 0 ? Name::path_init : Name::pure_path_init;
    Ref function =
        Ref::new_ref(owner_dict != nullptr ? PyDict_GetItemWithError(owner_dict, names[init]) : nullptr);
    if (!function) {
      PyErr_Clear();
      continue;
    }
    if (!file || !is_library_function(names, function.get(), local.get(), file.get(), inits[found])) {
      return false;
    }
    ++found;
  }
  // How the classes stand to each other (Path next in the MRO, a subclass of PurePath, a posix
  // flavour) is no row's to say.
  Ref path_class = attribute(local.get(), names[Name::local_path]);
  Ref posix_path = attribute(local.get(), names[Name::local_posix_path]);
  Ref pure_path = attribute(local.get(), names[Name::local_pure_path]);
  Ref ntpath = attribute(local.get(), names[Name::pathlib_ntpath]);
  Ref os = attribute(local.get(), names[Name::pathlib_os]);
  Ref flavour =
      type_lookup(type, names[is_checked_here(Name::path_parser) ? Name::path_parser : Name::path_flavour]);
  return found == 2 && mro != nullptr && PyTuple_GET_SIZE(mro) > 1 &&
         path_class.get() == PyTuple_GET_ITEM(mro, 1) && posix_path.get() == as_object(type) && pure_path &&
         PyType_CheckExact(pure_path.get()) &&
         PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(pure_path.get())) && ntpath &&
         flavour.get() != ntpath.get() && rows.of(type, {Name::path_raw_paths}, local) &&
         rows.of(os.get(), {Name::os_fspath}) &&
         rows.of(local.get(), {Name::local_type, Name::local_object, Name::local_str, Name::local_super,
                               Name::local_isinstance, Name::local_type_error}) &&
         rows.of(segments_owner.get(),
                 {running_pathlib() == Pathlib::package ? Name::abc_type : Name::local_type});
}

// str(path) when the path has not computed its string and parts yet: __fspath__ -> str(self) ->
// __str__, whose drive, root and _tail properties parse the segments (3.12: in _load_parts;
// 3.13: of the _raw_path property) with posixpath.join and posixpath.splitroot, keeping
// sys.intern of each part, and whose _format_parsed_parts joins the parts again; the path keeps
// _drv, _root, _tail_cached and _str.
bool texts_raw_paths_plainly(RowCheck &rows, PyTypeObject *type, const PathlibCode &code) {
  const Context &names = rows.names();
  const CodeModule &local = code.local;
  Ref posixpath_module = loaded_module(names[Name::posixpath_loaded]);
  Ref sys = loaded_module(names[Name::sys_loaded]);
  Name flavour = is_checked_here(Name::path_parser) ? Name::path_parser : Name::path_flavour;
  if (!posixpath_module || !sys || type_lookup(type, names[flavour]).get() != posixpath_module.get()) {
    return false;
  }
  CodeModule posixpath{std::move(posixpath_module), Name::posixpath_file};
  Ref os = attribute(posixpath.get(), names[Name::posixpath_os]);
  Ref local_sys = attribute(local.get(), names[Name::pathlib_sys]);
  return rows.of(posixpath.get(), {Name::posixpath_native_splitroot, Name::posixpath_splitroot}, posixpath) &&
         rows.of(type,
                 {Name::path_raw_path, Name::path_load_parts, Name::path_fspath, Name::path_str,
                  Name::path_drive_property, Name::path_root_property, Name::path_tail_property,
                  Name::path_parse_path, Name::path_format_parsed_parts, Name::path_drv, Name::path_root,
                  Name::path_tail_cached, Name::path_str_cached},
                 local) &&
         rows.of(posixpath.get(),
                 {Name::posixpath_sep, Name::posixpath_altsep, Name::posixpath_join, Name::posixpath_get_sep,
                  Name::posixpath_splitdrive},
                 posixpath) &&
         rows.of(os.get(), {Name::os_fspath}) && local_sys.get() == sys.get() &&
         rows.of(posixpath.get(), {Name::posixpath_isinstance, Name::posixpath_bytes, Name::posixpath_map}) &&
         rows.of(local.get(), {Name::local_str, Name::local_len});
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

namespace {

bool starts_with_separator(PyObject *text, Py_ssize_t at) {
  return PyUnicode_GET_LENGTH(text) > at && PyUnicode_READ_CHAR(text, at) == '/';
}

// posixpath.join(*segments[:count]): a segment from "/" on replaces what came before.
Ref joined_segments(PyObject *segments, Py_ssize_t count, PyObject *separator) {
  Ref joined = count != 0 ? Ref::new_ref(PyList_GET_ITEM(segments, 0)) : Ref::steal(PyUnicode_New(0, 0));
  for (Py_ssize_t index = 1; index < count; ++index) {
    PyObject *segment = PyList_GET_ITEM(segments, index);
    Py_ssize_t length = PyUnicode_GET_LENGTH(joined.get());
    if (starts_with_separator(segment, 0) || length == 0) {
      joined = Ref::new_ref(segment);
    } else if (PyUnicode_READ_CHAR(joined.get(), length - 1) == '/') {
      joined = Ref::steal(PyUnicode_Concat(joined.get(), segment));
    } else {
      joined =
          Ref::steal(PyUnicode_Concat(Ref::steal(PyUnicode_Concat(joined.get(), separator)).get(), segment));
    }
  }
  return joined;
}

// The parts of `relative` as the parse keeps them: sys.intern of each piece between separators
// but "" and ".", in order.
void append_parts(PyObject *tail, PyObject *relative, PyObject *separator, PyObject *intern) {
  Ref pieces = Ref::steal(PyUnicode_Split(relative, separator, -1));
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(pieces.get()); ++index) {
    PyObject *piece = PyList_GET_ITEM(pieces.get(), index);
    if (PyUnicode_GET_LENGTH(piece) != 0 && PyUnicode_CompareWithASCIIString(piece, ".") != 0) {
      append(tail, call(intern, {piece}).get());
    }
  }
}

bool is_prefix_of(const PrefixParse &prefix, PyObject *segments, Py_ssize_t count) {
  if (!prefix.root || static_cast<Py_ssize_t>(prefix.segments.size()) != count) {
    return false;
  }
  for (Py_ssize_t index = 0; index < count; ++index) {
    if (prefix.segments[static_cast<std::size_t>(index)].get() != PyList_GET_ITEM(segments, index)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Ref> text_of_unparsed(const Context &names, PrefixParse &prefix, PyObject *path) {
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
      !RowCheck(names).holds(Name::sys_intern, intern.get())) {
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
  Ref root = empty.copy();
  Ref tail = new_list();
  // A last segment not from "/" on, after earlier ones that join to a text with no root or "/",
  // adds its own parts to theirs and keeps their root; sys.intern of an earlier part gives the
  // part the prefix holds. A root of "//" is a new str each time, so it is not kept.
  PyObject *last = count != 0 ? PyList_GET_ITEM(raw, count - 1) : nullptr;
  bool extends = last != nullptr && !starts_with_separator(last, 0);
  if (extends && is_prefix_of(prefix, raw, count - 1)) {
    root = prefix.root.copy();
    for (const Ref &part : prefix.tail) {
      append(tail.get(), part.get());
    }
    append_parts(tail.get(), last, separator.get(), intern.get());
  } else {
    Ref earlier = extends ? joined_segments(raw, count - 1, separator.get()) : Ref();
    extends = extends && PyUnicode_GET_LENGTH(earlier.get()) != 0 &&
              !(starts_with_separator(earlier.get(), 0) && starts_with_separator(earlier.get(), 1) &&
                !starts_with_separator(earlier.get(), 2));
    Ref joined = extends ? earlier.copy() : joined_segments(raw, count, separator.get());
    // posixpath.splitroot: no root, "/" (also for three or more), or exactly "//".
    Py_ssize_t length = PyUnicode_GET_LENGTH(joined.get());
    Py_ssize_t root_length = 0;
    if (starts_with_separator(joined.get(), 0)) {
      bool two = starts_with_separator(joined.get(), 1) && !starts_with_separator(joined.get(), 2);
      root_length = two ? 2 : 1;
      root = two ? Ref::steal(PyUnicode_Substring(joined.get(), 0, 2)) : separator.copy();
    }
    if (length != 0) {
      Ref relative = Ref::steal(PyUnicode_Substring(joined.get(), root_length, length));
      append_parts(tail.get(), relative.get(), separator.get(), intern.get());
    }
    if (extends) {
      PrefixParse parsed{{}, root.copy(), {}};
      for (Py_ssize_t index = 0; index < count - 1; ++index) {
        parsed.segments.push_back(Ref::new_ref(PyList_GET_ITEM(raw, index)));
      }
      for (Py_ssize_t index = 0; index < PyList_GET_SIZE(tail.get()); ++index) {
        parsed.tail.push_back(Ref::new_ref(PyList_GET_ITEM(tail.get(), index)));
      }
      prefix = std::move(parsed);
      append_parts(tail.get(), last, separator.get(), intern.get());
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

}  // namespace marks
