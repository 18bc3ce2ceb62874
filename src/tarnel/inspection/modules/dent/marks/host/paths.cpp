// Host recognition for pathlib (see paths.hpp): the verdicts, what they rest on, and the fast
// `exists()` and `/` of a plain path. 3.11's pathlib is judged here; 3.12's and 3.13's in
// paths_raw.cpp.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "host/compat.hpp"
#include "host/pathlib.hpp"
#include "host/versions.hpp"
#include "system/system.hpp"

namespace marks {
namespace {

// Whether `error` is in a table of ignored error numbers (see is_errno_table).
bool is_in_errno_table(PyObject *errnos, int error) {
  for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(errnos); ++index) {
    int overflow = 0;
    if (PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(errnos, index), &overflow) == error && overflow == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_errno_table(PyObject *errnos) {
  if (errnos == nullptr || !PyTuple_CheckExact(errnos)) {
    return false;
  }
  for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(errnos); ++index) {
    if (!PyLong_CheckExact(PyTuple_GET_ITEM(errnos, index))) {
      return false;
    }
  }
  return true;
}

// Whether `object.name` is the builtin function `function_name` of `module`.
bool is_builtin_of(PyObject *object, PyObject *name, PyObject *module, const char *function_name) {
  Ref function = object != nullptr ? attribute(object, name) : Ref();
  return is_builtin_function(function.get(), module, function_name);
}

bool opens_with_own_io(const Context &names, PyObject *module) {
  Ref io = attribute(module, names[Name::pathlib_io]);
  Ref io_module = loaded_module(names[Name::io_loaded]);
  return is_builtin_of(io.get(), names[Name::io_open], io_module.get(), "open") &&
         is_builtin_of(io.get(), names[Name::io_text_encoding], io_module.get(), "text_encoding");
}

// Whether `function.__defaults__` are those of pathlib's `open` (mode="r", buffering=-1, then
// None) or, with no mode, of `read_text` (all None).
bool has_open_defaults(PyObject *function, Py_ssize_t count, bool with_mode) {
  PyObject *defaults =
      function != nullptr && PyFunction_Check(function) ? PyFunction_GET_DEFAULTS(function) : nullptr;
  if (defaults == nullptr || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != count) {
    return false;
  }
  Py_ssize_t index = 0;
  if (with_mode) {
    PyObject *buffering = PyTuple_GET_ITEM(defaults, 1);
    int overflow = 0;
    if (!is_text(PyTuple_GET_ITEM(defaults, 0), "r") || !PyLong_CheckExact(buffering) ||
        PyLong_AsLongAndOverflow(buffering, &overflow) != -1 || overflow != 0) {
      return false;
    }
    index = 2;
  }
  for (; index < count; ++index) {
    if (PyTuple_GET_ITEM(defaults, index) != Py_None) {
      return false;
    }
  }
  return true;
}

namespace {

// Room for what the decisions of one operation note, made at the first note.
template <class Seen>
void reserve_once(std::vector<Seen> &seen, std::size_t room) {
  if (seen.capacity() == 0) {
    seen.reserve(room);
  }
}

}  // namespace

void PlainPaths::Grounds::type(PyTypeObject *type, PyObject *object) {
  unsigned int tag = valid_version_tag(type);
  for (const TypeSeen &seen : types_) {
    if (seen.type.get() == as_object(type) && seen.object.get() == object && seen.tag == tag) {
      return;  // each of a type's lookups notes it
    }
  }
  reserve_once(types_, 8);
  types_.push_back({Ref::new_ref(object), Ref::new_ref(as_object(type)), tag});
}

void PlainPaths::Grounds::entry(PyObject *dict, PyObject *key, PyObject *value) {
  if (!PyDict_CheckExact(dict) || !PyUnicode_CheckExact(key)) {
    recorded_ = false;  // looking it up again could run Python code
    return;
  }
  reserve_once(entries_, 48);
  entries_.push_back({Ref::new_ref(dict), Ref::new_ref(key), Ref::new_ref(value), dict_version(dict)});
}

void PlainPaths::Grounds::function(PyObject *function) {
  reserve_once(functions_, 24);
  functions_.push_back({Ref::new_ref(function), Ref::new_ref(PyFunction_GET_CODE(function)),
                        Ref::new_ref(PyFunction_GET_DEFAULTS(function)),
                        Ref::new_ref(PyFunction_GET_KW_DEFAULTS(function))});
}

bool PlainPaths::Grounds::hold() const {
  if (!recorded_) {
    return false;
  }
  for (const TypeSeen &seen : types_) {
    // A type seen through an object must still be that object's; a type seen alone is itself.
    PyTypeObject *type =
        seen.object ? Py_TYPE(seen.object.get()) : reinterpret_cast<PyTypeObject *>(seen.type.get());
    if (reinterpret_cast<PyObject *>(type) != seen.type.get() || seen.tag == 0 ||
        valid_version_tag(type) != seen.tag) {
      return false;
    }
  }
  for (const EntrySeen &seen : entries_) {
    if (seen.version != 0 && dict_version(seen.dict.get()) == seen.version) {
      continue;  // the dict is unchanged since
    }
    // An exact str key of a dict: the lookup runs no Python code.
    if (PyDict_GetItemWithError(seen.dict.get(), seen.key.get()) != seen.value.get()) {
      PyErr_Clear();
      return false;
    }
  }
  for (const FunctionSeen &seen : functions_) {
    PyObject *function = seen.function.get();
    if (PyFunction_GET_CODE(function) != seen.code.get() ||
        PyFunction_GET_DEFAULTS(function) != seen.defaults.get() ||
        PyFunction_GET_KW_DEFAULTS(function) != seen.keyword_defaults.get()) {
      return false;
    }
  }
  return true;
}

bool PlainPaths::is_plain(PyObject *path, Use use) {
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(path));
  if (verdict_.checked_at != outside_code_count) {
    verdict_.plain[read].reset();  // reading rests on more than the grounds hold
    if (!verdict_.grounds.hold()) {
      verdict_ = Verdict{};
    }
  }
  if (type != verdict_.type.get()) {
    verdict_ = Verdict{};
    verdict_.type = Ref::new_ref(type);
  }
  std::optional<bool> &plain = verdict_.plain[use];
  if (!plain) {
    plain = decide(path, use);
  }
  verdict_.checked_at = outside_code_count;
  return *plain;
}

// What pathlib's code does for `exists()`, `read_text` and `/` on a plain PosixPath, when every
// piece of it is pathlib's own: pathlib's methods and flavour, `os.stat`, `os.fspath`,
// `sys.intern`, io's `open` and the codec registry's UTF-8 decoder.
bool PlainPaths::decide(PyObject *path, Use use) {
  const Context &names = context_;
  PyTypeObject *type = Py_TYPE(path);
  Ref pathlib = loaded_module(names[Name::pathlib_loaded]);
  Ref posix_path = pathlib ? attribute(pathlib.get(), names[Name::posix_path]) : Ref();
  Ref file = pathlib ? attribute(pathlib.get(), names[Name::pathlib_file]) : Ref();
  static constexpr FastPath fast_path_of[uses] = {FastPath::exists, FastPath::direct_read, FastPath::join,
                                                  FastPath::path_text};
  if (!is_proven(fast_path_of[use]) || !posix_path ||
      reinterpret_cast<PyObject *>(type) != posix_path.get() || !file || !PyUnicode_Check(file.get()) ||
      type->tp_getattro != PyObject_GenericGetAttr) {
    return false;
  }
  if (running_pathlib() != Pathlib::parsed_parts) {
    return decide_raw_paths(type, pathlib.get(), use);
  }
  if (use != read) {
    NotingLookups noting(verdict_.grounds);
    note_type(type);
    switch (use) {
      case exists_use: return decide_exists(type, pathlib.get(), file.get());
      case join_use: return decide_join(type, pathlib.get(), file.get());
      default: return decide_text(type, pathlib.get(), file.get());
    }
  }
  auto is_own = [&](Name name) {
    return is_library_method(names, type, names[name], pathlib.get(), file.get());
  };
  return is_own(Name::path_read_text) && is_own(Name::path_open) &&
         has_open_defaults(_PyType_Lookup(type, names[Name::path_read_text]), 2, false) &&
         has_open_defaults(_PyType_Lookup(type, names[Name::path_open]), 5, true) &&
         opens_with_own_io(names, pathlib.get()) && is_standard_utf8_decoder(names);
}

// exists() runs `self.stat()`, that is `os.stat(self, follow_symlinks=True)`, and passes over the
// errors that `_ignore_error` finds in `_IGNORED_ERRNOS` (or `_IGNORED_WINERRORS`).
bool PlainPaths::decide_exists(PyTypeObject *type, PyObject *pathlib, PyObject *file) {
  const Context &names = context_;
  auto is_own = [&](Name name) { return is_library_method(names, type, names[name], pathlib, file); };
  PyObject *globals = PyModule_GetDict(pathlib);
  Ref ignore_error = Ref::new_ref(entry(globals, names[Name::ignore_error]));
  Ref ignored_errnos = Ref::new_ref(entry(globals, names[Name::ignored_errnos]));
  Ref ignored_winerrors = Ref::new_ref(entry(globals, names[Name::ignored_winerrors]));
  Ref os = Ref::new_ref(entry(globals, names[Name::pathlib_os]));
  if (!is_own(Name::path_exists) || !is_own(Name::path_stat) || !is_own(Name::path_fspath) ||
      !is_own(Name::path_str) ||
      !is_library_function(names, ignore_error.get(), pathlib, file, text_of(Name::ignore_error)) ||
      !is_errno_table(ignored_errnos.get()) || !is_errno_table(ignored_winerrors.get()) || !os ||
      !PyModule_Check(os.get()) ||
      !uses_own_builtins(names, pathlib,
                         {{Name::abc_getattr, nullptr},
                          {Name::abc_os_error, PyExc_OSError},
                          {Name::abc_value_error, PyExc_ValueError}})) {
    return false;
  }
  PyObject *stat = _PyType_Lookup(type, names[Name::path_stat]);
  PyObject *keyword_defaults = PyFunction_Check(stat) ? PyFunction_GET_KW_DEFAULTS(stat) : nullptr;
  if (keyword_defaults == nullptr || !PyDict_CheckExact(keyword_defaults) ||
      entry(keyword_defaults, names[Name::path_stat_follow_symlinks]) != Py_True ||
      !is_builtin_function(Ref::new_ref(entry(PyModule_GetDict(os.get()), names[Name::os_stat])).get(),
                           loaded_module(names[Name::posix_loaded]).get(), "stat")) {
    return false;
  }
  verdict_.ignored_errnos = std::move(ignored_errnos);
  return true;
}

// `/` runs `_make_child`, which parses the part with the flavour's `parse_parts` (`os.fspath`,
// `splitroot`, `sys.intern`), joins with `join_parsed_parts` and makes the child with
// `_from_parsed_parts`.
bool PlainPaths::decide_join(PyTypeObject *type, PyObject *pathlib, PyObject *file) {
  const Context &names = context_;
  auto is_own = [&](Name name) { return is_library_method(names, type, names[name], pathlib, file); };
  PyObject *globals = PyModule_GetDict(pathlib);
  Ref flavour = Ref::new_ref(_PyType_Lookup(type, names[Name::path_flavour]));
  Ref flavour_type = Ref::new_ref(entry(globals, names[Name::posix_flavour]));
  if (!flavour || !flavour_type || as_object(Py_TYPE(flavour.get())) != flavour_type.get() ||
      Py_TYPE(flavour.get())->tp_getattro != PyObject_GenericGetAttr) {
    return false;
  }
  note_type_of(flavour.get());
  Ref instance_attributes = Ref::steal(PyObject_GenericGetDict(flavour.get(), nullptr));
  // A flavour attribute read plainly: from its class, with nothing of that name on the instance.
  auto flavour_class_attribute = [&](Name name) {
    return entry(instance_attributes.get(), names[name]) != nullptr
               ? nullptr
               : _PyType_Lookup(Py_TYPE(flavour.get()), names[name]);
  };
  auto is_own_flavour_method = [&](Name name) {
    PyObject *method = flavour_class_attribute(name);
    return method != nullptr && PyFunction_Check(method) &&
           is_library_method(names, Py_TYPE(flavour.get()), names[name], pathlib, file);
  };
  // splitroot(self, part, sep=sep)
  auto splits_at_separator = [&] {
    PyObject *defaults = PyFunction_GET_DEFAULTS(flavour_class_attribute(Name::flavour_splitroot));
    return defaults != nullptr && PyTuple_CheckExact(defaults) && PyTuple_GET_SIZE(defaults) == 1 &&
           is_text(PyTuple_GET_ITEM(defaults, 0), "/");
  };
  Ref sys = loaded_module(names[Name::sys_loaded]);
  Ref os = Ref::new_ref(entry(globals, names[Name::pathlib_os]));
  Ref posix = loaded_module(names[Name::posix_loaded]);
  return PyDict_CheckExact(instance_attributes.get()) && is_own(Name::path_truediv) &&
         is_own(Name::path_make_child) && is_own(Name::path_parse_args) &&
         is_own(Name::path_from_parsed_parts) && type->tp_setattro == PyObject_GenericSetAttr &&
         is_own_flavour_method(Name::flavour_parse_parts) &&
         is_own_flavour_method(Name::flavour_join_parsed_parts) &&
         is_own_flavour_method(Name::flavour_splitroot) && splits_at_separator() &&
         is_text(flavour_class_attribute(Name::flavour_sep), "/") &&
         is_text(flavour_class_attribute(Name::flavour_altsep), "") && sys &&
         entry(globals, names[Name::pathlib_sys]) == sys.get() &&
         is_builtin_function(Ref::new_ref(entry(PyModule_GetDict(sys.get()), names[Name::sys_intern])).get(),
                             sys.get(), "intern") &&
         os && PyModule_Check(os.get()) &&
         is_builtin_function(Ref::new_ref(entry(PyModule_GetDict(os.get()), names[Name::os_fspath])).get(),
                             posix.get(), "fspath") &&
         uses_own_builtins(names, pathlib,
                           {{Name::local_isinstance, nullptr},
                            {Name::local_str, as_object(&PyUnicode_Type)},
                            {Name::local_object, as_object(&PyBaseObject_Type)},
                            {Name::pathlib_reversed, as_object(&PyReversed_Type)},
                            {Name::local_len, nullptr}});
}

// str(path) runs `__fspath__`, that is `str(self)`, whose `__str__` keeps in `_str` what
// `_format_parsed_parts` makes of the path's drive, root and parts with the flavour's `join`,
// `"/".join`.
bool PlainPaths::decide_text(PyTypeObject *type, PyObject *pathlib, PyObject *file) {
  const Context &names = context_;
  auto is_own = [&](Name name) { return is_library_method(names, type, names[name], pathlib, file); };
  Ref flavour = Ref::new_ref(_PyType_Lookup(type, names[Name::path_flavour]));
  Ref flavour_type = Ref::new_ref(entry(PyModule_GetDict(pathlib), names[Name::posix_flavour]));
  if (!flavour || !flavour_type || as_object(Py_TYPE(flavour.get())) != flavour_type.get() ||
      Py_TYPE(flavour.get())->tp_getattro != PyObject_GenericGetAttr ||
      _PyType_Lookup(Py_TYPE(flavour.get()), names[Name::flavour_join]) != nullptr) {
    return false;
  }
  note_type_of(flavour.get());
  Ref instance_attributes = Ref::steal(PyObject_GenericGetDict(flavour.get(), nullptr));
  if (!PyDict_CheckExact(instance_attributes.get())) {
    return false;
  }
  Ref join = Ref::new_ref(entry(instance_attributes.get(), names[Name::flavour_join]));
  // "/".join, read from an exact str: no code of anyone else runs.
  Ref separator = Ref::steal(PyUnicode_FromOrdinal('/'));
  Ref own_join = getattr(separator.get(), names[Name::flavour_join]);
  auto is_join_of_separator = [&] {
    return join && PyCFunction_Check(join.get()) && PyCFunction_Check(own_join.get()) &&
           reinterpret_cast<PyCFunctionObject *>(join.get())->m_ml ==
               reinterpret_cast<PyCFunctionObject *>(own_join.get())->m_ml &&
           PyUnicode_CheckExact(PyCFunction_GET_SELF(join.get())) &&
           is_text(PyCFunction_GET_SELF(join.get()), "/");
  };
  PyObject *cached = _PyType_Lookup(type, names[Name::path_str_cached]);
  return is_join_of_separator() && cached != nullptr && Py_IS_TYPE(cached, &PyMemberDescr_Type) &&
         type->tp_setattro == PyObject_GenericSetAttr && is_own(Name::path_fspath) &&
         is_own(Name::path_str) && is_own(Name::path_format_parsed_parts) &&
         uses_own_builtins(names, pathlib,
                           {{Name::local_str, as_object(&PyUnicode_Type)},
                            {Name::pathlib_attribute_error, PyExc_AttributeError}});
}

namespace {

// The str of a path whose string is not made yet, made as 3.11's __str__ makes it and kept in
// its `_str`; nothing for any other path (one whose drive and root are not exact strs or whose
// parts are not a list), which pathlib's code is then left to make.
// `drive + root + "/".join(parts[first:])`, made at once where each of those steps makes a new
// str (two parts or more are joined, to an anchor when `first` is 1): the same str, of the
// widest kind among its pieces as each step's is, without the ones in between.
std::optional<Ref> joined_anew(PyObject *drive, PyObject *root, PyObject *parts, Py_ssize_t first) {
  Py_ssize_t count = PyList_GET_SIZE(parts);
  if (count - first < 2) {
    return std::nullopt;  // a join of one part or none is that part or "", which a step may keep
  }
  Py_UCS4 widest = std::max(PyUnicode_MAX_CHAR_VALUE(drive), PyUnicode_MAX_CHAR_VALUE(root));
  Py_ssize_t length = PyUnicode_GET_LENGTH(drive) + PyUnicode_GET_LENGTH(root) + (count - first - 1);
  for (Py_ssize_t index = first; index < count; ++index) {
    PyObject *part = PyList_GET_ITEM(parts, index);
    if (!PyUnicode_CheckExact(part)) {
      return std::nullopt;
    }
    widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(part));
    length += PyUnicode_GET_LENGTH(part);
  }
  Ref text = Ref::steal(PyUnicode_New(length, widest));
  Py_ssize_t at = 0;
  auto put = [&](PyObject *piece) {
    check(static_cast<int>(PyUnicode_CopyCharacters(text.get(), at, piece, 0, PyUnicode_GET_LENGTH(piece))));
    at += PyUnicode_GET_LENGTH(piece);
  };
  put(drive);
  put(root);
  for (Py_ssize_t index = first; index < count; ++index) {
    if (index != first) {
      PyUnicode_WRITE(PyUnicode_KIND(text.get()), PyUnicode_DATA(text.get()), at++, '/');
    }
    put(PyList_GET_ITEM(parts, index));
  }
  return text;
}

std::optional<Ref> text_of_parsed(const Context &names, PyObject *path) {
  PyObject *cached = nullptr;
  PyObject *drive = nullptr;
  PyObject *root = nullptr;
  PyObject *parts = nullptr;
  if (!read_slot(path, names[Name::path_str_cached], cached) || cached != nullptr ||
      !read_slot(path, names[Name::path_drv], drive) || drive == nullptr || !PyUnicode_CheckExact(drive) ||
      !read_slot(path, names[Name::path_root], root) || root == nullptr || !PyUnicode_CheckExact(root) ||
      !read_slot(path, names[Name::path_parts], parts) || parts == nullptr || !PyList_CheckExact(parts)) {
    return std::nullopt;
  }
  Ref held_drive = Ref::new_ref(drive);
  Ref held_root = Ref::new_ref(root);
  Ref held_parts = Ref::new_ref(parts);
  Ref separator = Ref::steal(PyUnicode_FromOrdinal('/'));
  Ref text;
  // _format_parsed_parts: drv + root + join(parts[1:]) when either is set, else join(parts).
  bool anchored = PyUnicode_GET_LENGTH(drive) != 0 || PyUnicode_GET_LENGTH(root) != 0;
  if (std::optional<Ref> made = joined_anew(drive, root, parts, anchored ? 1 : 0)) {
    text = std::move(*made);
  } else if (anchored) {
    Ref anchor = Ref::steal(PyUnicode_Concat(drive, root));
    Ref tail = Ref::steal(PyList_GetSlice(parts, 1, PyList_GET_SIZE(parts)));
    text = Ref::steal(
        PyUnicode_Concat(anchor.get(), Ref::steal(PyUnicode_Join(separator.get(), tail.get())).get()));
  } else {
    text = Ref::steal(PyUnicode_Join(separator.get(), parts));
  }
  if (PyUnicode_GET_LENGTH(text.get()) == 0) {
    text = Ref::steal(PyUnicode_FromOrdinal('.'));
  }
  check(PyObject_SetAttr(path, names[Name::path_str_cached], text.get()));
  return text;
}

}  // namespace

std::optional<Ref> PlainPaths::text(PyObject *path) {
  if (!is_plain(path, text_use)) {
    return std::nullopt;
  }
  return running_pathlib() == Pathlib::parsed_parts ? text_of_parsed(context_, path)
                                                    : text_of_unparsed(context_, path);
}

bool PlainPaths::exists(PyObject *path) {
  if (!is_plain(path, exists_use)) {
    return truthy(call_method(path, context_[Name::path_exists]).get());
  }
  Ref ignored_errnos = verdict_.ignored_errnos.copy();
  std::optional<Ref> made = this->text(path);
  Ref text = made ? std::move(*made) : Ref::steal(PyOS_FSPath(path));
  std::optional<system::EncodedPath> encoded;
  try {
    encoded.emplace(text.get());
  } catch (PyError &) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw;
    }
    PyErr_Clear();  // a name with a NUL byte names nothing
    return false;
  }
  int error = system::status_error(*encoded);
  if (error == 0) {
    return true;
  }
  if (is_in_errno_table(ignored_errnos.get(), error)) {
    return false;
  }
  system::raise_os_error(error, text.get());
}

namespace {

// Whether pathlib parses `name` to one part, itself: "/"-free, neither "" nor ".".
bool is_one_part(PyObject *name) {
  return PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) != 0 &&
         PyUnicode_CompareWithASCIIString(name, ".") != 0 &&
         PyUnicode_FindChar(name, '/', 0, PyUnicode_GET_LENGTH(name), 1) == -1;
}

PyObject *interned(PyObject *name) {
  PyObject *part = Py_NewRef(name);
  PyUnicode_InternInPlace(&part);
  return part;
}

// `parts + added`, as pathlib's join makes a child's parts: a new list of just that size.
Ref parts_with(PyObject *parts, std::initializer_list<PyObject *> added) {
  Py_ssize_t count = PyList_GET_SIZE(parts);
  Ref joined = Ref::steal(PyList_New(count + static_cast<Py_ssize_t>(added.size())));
  for (Py_ssize_t index = 0; index < count; ++index) {
    PyList_SET_ITEM(joined.get(), index, Py_NewRef(PyList_GET_ITEM(parts, index)));
  }
  for (PyObject *part : added) {
    PyList_SET_ITEM(joined.get(), count++, Py_NewRef(part));
  }
  return joined;
}

}  // namespace

// A path of `directory`'s type made as pathlib's _from_parsed_parts makes it.
Ref PlainPaths::from_parsed_parts(PyObject *directory, PyObject *drive, PyObject *root, PyObject *parts) {
  Ref no_arguments = Ref::steal(PyTuple_New(0));
  Ref child = Ref::steal(PyBaseObject_Type.tp_new(Py_TYPE(directory), no_arguments.get(), nullptr));
  check(PyObject_SetAttr(child.get(), context_[Name::path_drv], drive));
  check(PyObject_SetAttr(child.get(), context_[Name::path_root], root));
  check(PyObject_SetAttr(child.get(), context_[Name::path_parts], parts));
  return child;
}

// What a plain join reads of `directory`: its drive, root and list of parts; nothing where the
// join of `name` to it is not done here.
bool PlainPaths::read_parsed(PyObject *directory, PyObject *name, Ref &drive, Ref &root, Ref &parts) {
  if (running_pathlib() != Pathlib::parsed_parts || !is_one_part(name) || !is_plain(directory, join_use)) {
    return false;
  }
  drive = attribute(directory, context_[Name::path_drv]);
  root = attribute(directory, context_[Name::path_root]);
  parts = attribute(directory, context_[Name::path_parts]);
  return drive && root && parts && PyList_CheckExact(parts.get());
}

PlainPaths::Child PlainPaths::child(PyObject *directory, PyObject *name) {
  Child child{};
  if (read_parsed(directory, name, child.drive, child.root, child.parts)) {
    Ref part = Ref::steal(interned(name));
    child.directory = Ref::new_ref(directory);
    child.parts = parts_with(child.parts.get(), {part.get()});
  } else {
    child.made = join(directory, name);
  }
  return child;
}

// Where the join of `further` is done here, the child's path is never made: the result is made
// from the child's drive, root and parts, as its own join would make it.
Ref PlainPaths::join(Child &child, PyObject *further) {
  if (!child.made && is_one_part(further) && is_plain(child.directory.get(), join_use)) {
    Ref last = Ref::steal(interned(further));
    Ref parts = parts_with(child.parts.get(), {last.get()});
    return from_parsed_parts(child.directory.get(), child.drive.get(), child.root.get(), parts.get());
  }
  return join(made(child).get(), further);
}

Ref PlainPaths::made(Child &child) {
  if (!child.made) {
    child.made =
        from_parsed_parts(child.directory.get(), child.drive.get(), child.root.get(), child.parts.get());
  }
  return child.made.copy();
}

// `directory / name`. For one plain part ("/"-free, neither "" nor ".") pathlib parses `name`
// to [sys.intern(name)] and makes the child from the directory's drive, root and parts plus
// that one; so does this.
Ref PlainPaths::join(PyObject *directory, PyObject *name) {
  if (running_pathlib() != Pathlib::parsed_parts) {
    // 3.12 on: the child keeps the directory's segments and the name, unparsed.
    std::optional<Ref> child = PyUnicode_CheckExact(name) && is_plain(directory, join_use)
                                   ? join_raw_paths(context_, directory, name)
                                   : std::nullopt;
    if (!child) {
      child = true_divide(directory, name);
    }
    return std::move(*child);
  }
  Ref drive;
  Ref root;
  Ref parts;
  if (!read_parsed(directory, name, drive, root, parts)) {
    return true_divide(directory, name);
  }
  Ref part = Ref::steal(interned(name));
  Ref child_parts = parts_with(parts.get(), {part.get()});
  return from_parsed_parts(directory, drive.get(), root.get(), child_parts.get());
}

}  // namespace marks
