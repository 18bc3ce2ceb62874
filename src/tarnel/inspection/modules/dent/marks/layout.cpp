// Where a product's store lives, and the names its frames are stored under.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "compat.hpp"
#include "host.hpp"
#include "store.hpp"

namespace marks {

Ref safe_name(const Context &context, Args args) {
  Ref converted = Ref::steal(PyObject_Str(args[0]));
  Ref substitute = getattr(context.global(Name::re).get(), context[Name::sub]);
  Ref unicode_flag = getattr(context.global(Name::re).get(), context[Name::unicode_flag]);
  Ref result =
      call(substitute.get(), {context[Name::unsafe_characters], context[Name::underscore], converted.get()},
           {{context[Name::flags], unicode_flag.get()}});
  if (!truthy(result.get())) {
    return Ref::new_ref(context[Name::frame]);
  }
  return result;
}

Ref bundle_dir(const Context &context, Args args) {
  Ref product_bundle_dir = getattr(context.global(Name::paths).get(), context[Name::product_bundle_dir]);
  return call(product_bundle_dir.get(), {args[0], context[Name::dent]});
}

Ref frames_dir(const Context &context, Args args) {
  return join(context.call_global(Name::bundle_dir, {args[0]}).get(), context[Name::frames]);
}

Ref marks_path(const Context &context, Args args) {
  return join(context.call_global(Name::bundle_dir, {args[0]}).get(), context[Name::marks_json]);
}

namespace {

// The function `candidate` runs, a plain function or a classmethod over one, when it is
// pathlib's own `name`; else an empty Ref.
Ref pathlib_function(const Context &context, PyObject *candidate, PyObject *file, const char *name) {
  Ref function = candidate != nullptr && Py_IS_TYPE(candidate, &PyClassMethod_Type)
                     ? attribute(candidate, context[Name::func])
                     : (candidate != nullptr ? Ref::new_ref(candidate) : Ref());
  return is_function_of(function.get(), file, name) ? std::move(function) : Ref();
}

// Whether `object.name` is the builtin function `function_name` of `module`.
bool is_builtin_of(PyObject *object, PyObject *name, PyObject *module, const char *function_name) {
  Ref function = object != nullptr ? attribute(object, name) : Ref();
  return is_builtin_function(function.get(), module, function_name);
}

}  // namespace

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

// Whether a text file opened with encoding "utf-8" decodes with the standard library's decoder:
// codecs' BufferedIncrementalDecoder over _codecs.utf_8_decode, on a plain class.
bool is_standard_utf8_decoder(const Context &names) {
  Ref info = lookup_text_encoding("utf-8");
  if (!info) {
    return false;
  }
  Ref decoder = attribute(info.get(), names[Name::incremental_decoder]);
  Ref codecs = loaded_module(names[Name::codecs]);
  Ref base = codecs ? attribute(codecs.get(), names[Name::base_decoder]) : Ref();
  if (!decoder || !PyType_CheckExact(decoder.get()) || !base || !PyType_Check(base.get())) {
    return false;
  }
  auto *type = reinterpret_cast<PyTypeObject *>(decoder.get());
  auto is_own = [&](PyObject *owner, Name name, const char *text) {
    return is_function_in(_PyType_Lookup(reinterpret_cast<PyTypeObject *>(owner), names[name]), codecs.get(),
                          text);
  };
  return type->tp_new == PyBaseObject_Type.tp_new && type->tp_getattro == PyObject_GenericGetAttr &&
         type->tp_setattro == PyObject_GenericSetAttr && is_own(decoder.get(), Name::init, "__init__") &&
         is_own(decoder.get(), Name::decode, "decode") && is_own(base.get(), Name::init, "__init__") &&
         is_builtin_of(decoder.get(), names[Name::buffer_decode],
                       loaded_module(names[Name::codecs_module]).get(), "utf_8_decode");
}

// Whether `errnos` is a plain tuple of plain ints, as pathlib's tables of ignored error numbers
// are, so that membership in it runs no Python code.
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

// Whether `error` is in such a table.
bool is_in_errno_table(PyObject *errnos, int error) {
  for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(errnos); ++index) {
    int overflow = 0;
    if (PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(errnos, index), &overflow) == error && overflow == 0) {
      return true;
    }
  }
  return false;
}

// pathlib of 3.12 and 3.13. A path keeps the segments it was made from (`_raw_paths`) and parses
// them only when asked, so `directory / name` is a new path of the directory's segments and the
// name; `exists()` and `read_text()` run the same chain of calls as on 3.11. 3.13 splits the code
// over pathlib._local (PurePath, Path) and pathlib._abc (the bases PurePathBase and PathBase).

// Where a PosixPath's code lives in one version's pathlib, and the names that differ.
struct RawPathsPathlib {
  Ref local;                  // PurePath and Path, with the `os`, `io` and `ntpath` they name
  Ref abstract;               // exists and _ignore_error (3.12: pathlib; 3.13: pathlib._abc)
  const char *exists;         // the qualified name of `exists`
  const char *with_segments;  // the qualified name of `with_segments`, in `segments_owner`
  PyObject *segments_owner;   // the module of `with_segments`
  const char *flavour;        // the class attribute PurePath.__init__ compares with ntpath
  bool through_joinpath;      // __truediv__ calls joinpath, which calls with_segments
  bool read_through_base;     // Path.read_text calls PathBase.read_text, which calls open
  bool parses_in_raw_path;    // the parse runs in the _raw_path property, not in _load_parts
};

PyObject *type_lookup(PyTypeObject *type, const char *name) {
  Ref key = text(name);
  return _PyType_Lookup(type, key.get());
}

// Whether `candidate`, a plain function or a classmethod or staticmethod over one, is the code
// with the qualified name `name` in `module`: running in its namespace and from its file (for a
// module frozen into the interpreter, such as posixpath, "<frozen name>").
bool is_code_of(PyObject *candidate, PyObject *module, const char *name) {
  if (candidate != nullptr &&
      (Py_IS_TYPE(candidate, &PyClassMethod_Type) || Py_IS_TYPE(candidate, &PyStaticMethod_Type))) {
    Ref function = attribute(candidate, "__func__");
    return is_code_of(function.get(), module, name);
  }
  if (candidate == nullptr || !PyFunction_Check(candidate) ||
      PyFunction_GET_GLOBALS(candidate) != PyModule_GetDict(module)) {
    return false;
  }
  auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(candidate));
  if (!PyUnicode_Check(code->co_filename) || PyUnicode_CompareWithASCIIString(code->co_qualname, name) != 0) {
    return false;
  }
  auto is_file = [&](const Ref &expected) {
    return expected && PyUnicode_Check(expected.get()) &&
           PyUnicode_Compare(code->co_filename, expected.get()) == 0;
  };
  if (is_file(attribute(module, "__file__"))) {
    return true;
  }
  Ref module_name = attribute(module, "__name__");
  return module_name && PyUnicode_Check(module_name.get()) &&
         is_file(Ref::steal(PyUnicode_FromFormat("<frozen %U>", module_name.get())));
}

}  // namespace

// Whether each builtin that `module`'s code names is the interpreter's own and not shadowed in
// the module: a builtin function (nullptr) or the given object.
bool uses_own_builtins(PyObject *module, std::initializer_list<std::pair<const char *, PyObject *>> names) {
  PyObject *globals = PyModule_GetDict(module);
  PyObject *builtins = PyDict_GetItemString(globals, "__builtins__");
  if (builtins != nullptr && PyModule_Check(builtins)) {
    builtins = PyModule_GetDict(builtins);
  }
  Ref builtins_module = loaded_module("builtins");
  if (builtins == nullptr || !PyDict_Check(builtins) || !builtins_module ||
      builtins != PyModule_GetDict(builtins_module.get())) {
    return false;
  }
  for (auto [name, expected] : names) {
    PyObject *found = PyDict_GetItemString(builtins, name);
    bool is_own =
        expected != nullptr
            ? found == expected
            : found != nullptr && PyCFunction_Check(found) &&
                  PyCFunction_GET_SELF(found) == builtins_module.get() &&
                  std::strcmp(reinterpret_cast<PyCFunctionObject *>(found)->m_ml->ml_name, name) == 0;
    if (!is_own || PyDict_GetItemString(globals, name) != nullptr) {
      return false;
    }
  }
  return true;
}

namespace {

PyObject *as_object(PyTypeObject *type) { return reinterpret_cast<PyObject *>(type); }

// `_ignore_error(e)`: whether `e.errno` is one of ENOENT, ENOTDIR, EBADF, ELOOP (an OSError on
// POSIX has no `winerror`, and None is in no tuple of ints).
bool ignores_standard_errors(PyObject *module) {
  Ref ignored = attribute(module, "_IGNORED_ERRNOS");
  Ref ignored_windows = attribute(module, "_IGNORED_WINERRORS");
  if (!is_code_of(attribute(module, "_ignore_error").get(), module, "_ignore_error") || !ignored ||
      !PyTuple_CheckExact(ignored.get()) || PyTuple_GET_SIZE(ignored.get()) != 4 || !ignored_windows ||
      !PyTuple_CheckExact(ignored_windows.get())) {
    return false;
  }
  const long expected[] = {ENOENT, ENOTDIR, EBADF, ELOOP};
  for (Py_ssize_t index = 0; index < 4; ++index) {
    PyObject *number = PyTuple_GET_ITEM(ignored.get(), index);
    if (!PyLong_CheckExact(number) || PyLong_AsLong(number) != expected[index]) {
      PyErr_Clear();
      return false;
    }
  }
  for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(ignored_windows.get()); ++index) {
    if (!PyLong_CheckExact(PyTuple_GET_ITEM(ignored_windows.get(), index))) {
      return false;
    }
  }
  return uses_own_builtins(module, {{"getattr", nullptr}});
}

// exists() -> self.stat(follow_symlinks=True) -> os.stat(self, follow_symlinks=True), False for
// an OSError that _ignore_error ignores and for a ValueError.
bool exists_is_standard(PyTypeObject *type, const RawPathsPathlib &pathlib) {
  PyObject *exists = type_lookup(type, "exists");
  PyObject *stat = type_lookup(type, "stat");
  Ref os = attribute(pathlib.local.get(), "os");
  Ref posix = loaded_module("posix");
  return is_code_of(exists, pathlib.abstract.get(), pathlib.exists) &&
         has_keyword_defaults(exists, {{"follow_symlinks", Py_True}}) &&
         is_code_of(stat, pathlib.local.get(), "Path.stat") &&
         has_keyword_defaults(stat, {{"follow_symlinks", Py_True}}) &&
         is_code_of(type_lookup(type, "__fspath__"), pathlib.local.get(), "PurePath.__fspath__") &&
         is_code_of(type_lookup(type, "__str__"), pathlib.local.get(), "PurePath.__str__") &&
         ignores_standard_errors(pathlib.abstract.get()) && os && posix &&
         is_builtin_of(os.get(), text("stat").get(), posix.get(), "stat") &&
         uses_own_builtins(pathlib.abstract.get(),
                           {{"OSError", PyExc_OSError}, {"ValueError", PyExc_ValueError}});
}

// read_text(encoding) -> io.text_encoding(encoding), then (3.13: through PathBase.read_text)
// `with self.open(mode="r", ...) as f: return f.read()`, and open() -> io.open(self, ...).
bool read_is_standard(const Context &names, PyTypeObject *type, const RawPathsPathlib &pathlib) {
  bool through_base = pathlib.read_through_base;
  PyObject *read_text = type_lookup(type, "read_text");
  PyObject *open = type_lookup(type, "open");
  Py_ssize_t read_text_defaults = through_base ? 3 : 2;
  if (!is_code_of(read_text, pathlib.local.get(), "Path.read_text") ||
      !has_open_defaults(read_text, read_text_defaults, false) ||
      !is_code_of(open, pathlib.local.get(), "Path.open") || !has_open_defaults(open, 5, true)) {
    return false;
  }
  if (through_base) {
    Ref base = attribute(pathlib.local.get(), "PathBase");
    Ref own_base = attribute(pathlib.abstract.get(), "PathBase");
    if (!base || base.get() != own_base.get() || !PyType_CheckExact(base.get())) {
      return false;
    }
    PyObject *base_read_text = type_lookup(reinterpret_cast<PyTypeObject *>(base.get()), "read_text");
    if (!is_code_of(base_read_text, pathlib.abstract.get(), "PathBase.read_text") ||
        !has_open_defaults(base_read_text, 3, false)) {
      return false;
    }
  }
  Ref io = attribute(pathlib.local.get(), "io");
  Ref io_module = loaded_module("_io");
  return is_builtin_of(io.get(), names[Name::open], io_module.get(), "open") &&
         is_builtin_of(io.get(), names[Name::text_encoding], io_module.get(), "text_encoding") &&
         is_standard_utf8_decoder(names);
}

// directory / name -> (3.12: self.joinpath(name) ->) self.with_segments(self, name) ->
// type(self)(self, name): Path.__new__ -> object.__new__(cls), and Path.__init__ ->
// PurePath.__init__, which sets `_raw_paths` to the directory's `_raw_paths` plus
// os.fspath(name), a str's own self.
bool join_is_standard(PyTypeObject *type, const RawPathsPathlib &pathlib) {
  PyObject *local = pathlib.local.get();
  if (!Py_IS_TYPE(as_object(type), &PyType_Type) || type->tp_getattro != PyObject_GenericGetAttr ||
      type->tp_setattro != PyObject_GenericSetAttr || type->tp_dictoffset != 0 ||
      !is_code_of(type_lookup(type, "__truediv__"), local, "PurePath.__truediv__") ||
      (pathlib.through_joinpath && !is_code_of(type_lookup(type, "joinpath"), local, "PurePath.joinpath")) ||
      !is_code_of(type_lookup(type, "with_segments"), pathlib.segments_owner, pathlib.with_segments) ||
      !is_code_of(type_lookup(type, "__new__"), local, "Path.__new__")) {
    return false;
  }
  // Path.__init__ and the __init__ its super() call reaches.
  PyObject *mro = type->tp_mro;
  const char *const inits[] = {"Path.__init__", "PurePath.__init__"};
  std::size_t found = 0;
  Ref init = text("__init__");
  for (Py_ssize_t index = 0; mro != nullptr && index < PyTuple_GET_SIZE(mro) && found < 2; ++index) {
    PyObject *owner_dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, index))->tp_dict;
    PyObject *function = owner_dict != nullptr ? PyDict_GetItemWithError(owner_dict, init.get()) : nullptr;
    if (function == nullptr) {
      PyErr_Clear();
      continue;
    }
    if (!is_code_of(function, local, inits[found])) {
      return false;
    }
    ++found;
  }
  Ref path_class = attribute(local, "Path");
  Ref posix_path = attribute(local, "PosixPath");
  Ref pure_path = attribute(local, "PurePath");
  Ref ntpath = attribute(local, "ntpath");
  Ref os = attribute(local, "os");
  Ref posix = loaded_module("posix");
  PyObject *segments = type_lookup(type, "_raw_paths");
  return found == 2 && mro != nullptr && PyTuple_GET_SIZE(mro) > 1 &&
         path_class.get() == PyTuple_GET_ITEM(mro, 1) && posix_path.get() == as_object(type) && pure_path &&
         PyType_CheckExact(pure_path.get()) &&
         PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(pure_path.get())) && ntpath &&
         type_lookup(type, pathlib.flavour) != ntpath.get() && segments != nullptr &&
         Py_IS_TYPE(segments, &PyMemberDescr_Type) && os && posix &&
         is_builtin_of(os.get(), text("fspath").get(), posix.get(), "fspath") &&
         uses_own_builtins(local, {{"type", as_object(&PyType_Type)},
                                   {"object", as_object(&PyBaseObject_Type)},
                                   {"str", as_object(&PyUnicode_Type)},
                                   {"super", as_object(&PySuper_Type)},
                                   {"isinstance", nullptr},
                                   {"TypeError", PyExc_TypeError}}) &&
         uses_own_builtins(pathlib.segments_owner, {{"type", as_object(&PyType_Type)}});
}

// Whether `type.name` is a property whose getter is the code `qualified_name` of `module`.
bool is_property_of(PyTypeObject *type, const char *name, PyObject *module, const char *qualified_name) {
  PyObject *descriptor = type_lookup(type, name);
  return descriptor != nullptr && Py_IS_TYPE(descriptor, &PyProperty_Type) &&
         is_code_of(attribute(descriptor, "fget").get(), module, qualified_name);
}

bool is_slot(PyTypeObject *type, const char *name) {
  PyObject *descriptor = type_lookup(type, name);
  return descriptor != nullptr && Py_IS_TYPE(descriptor, &PyMemberDescr_Type);
}

// str(path) when the path has not computed its string and parts yet: __fspath__ -> str(self) ->
// __str__, whose drive, root and _tail properties parse the segments (3.12: in _load_parts;
// 3.13: of the _raw_path property) with posixpath.join and posixpath.splitroot, keeping
// sys.intern of each part, and whose _format_parsed_parts joins the parts again; the path keeps
// _drv, _root, _tail_cached and _str.
bool text_is_standard(PyTypeObject *type, const RawPathsPathlib &pathlib) {
  PyObject *local = pathlib.local.get();
  Ref posixpath = loaded_module("posixpath");
  Ref posix = loaded_module("posix");
  Ref sys = loaded_module("sys");
  if (!posixpath || !posix || !sys || type_lookup(type, pathlib.flavour) != posixpath.get()) {
    return false;
  }
  Ref os = attribute(posixpath.get(), "os");
  Ref sep = attribute(posixpath.get(), "sep");
  Ref altsep = attribute(posixpath.get(), "altsep");
  Ref local_sys = attribute(local, "sys");
  bool splits_root =
      pathlib.parses_in_raw_path
          ? is_builtin_of(posixpath.get(), text("splitroot").get(), posix.get(), "_path_splitroot_ex")
          : is_code_of(attribute(posixpath.get(), "splitroot").get(), posixpath.get(), "splitroot");
  bool parses = pathlib.parses_in_raw_path
                    ? is_property_of(type, "_raw_path", local, "PurePath._raw_path")
                    : is_code_of(type_lookup(type, "_load_parts"), local, "PurePath._load_parts");
  return parses && splits_root && is_code_of(type_lookup(type, "__fspath__"), local, "PurePath.__fspath__") &&
         is_code_of(type_lookup(type, "__str__"), local, "PurePath.__str__") &&
         is_property_of(type, "drive", local, "PurePath.drive") &&
         is_property_of(type, "root", local, "PurePath.root") &&
         is_property_of(type, "_tail", local, "PurePath._tail") &&
         is_code_of(type_lookup(type, "_parse_path"), local, "PurePath._parse_path") &&
         is_code_of(type_lookup(type, "_format_parsed_parts"), local, "PurePath._format_parsed_parts") &&
         is_slot(type, "_drv") && is_slot(type, "_root") && is_slot(type, "_tail_cached") &&
         is_slot(type, "_str") && is_text(sep.get(), "/") && altsep.get() == Py_None &&
         is_code_of(attribute(posixpath.get(), "join").get(), posixpath.get(), "join") &&
         is_code_of(attribute(posixpath.get(), "_get_sep").get(), posixpath.get(), "_get_sep") &&
         is_code_of(attribute(posixpath.get(), "splitdrive").get(), posixpath.get(), "splitdrive") && os &&
         is_builtin_of(os.get(), text("fspath").get(), posix.get(), "fspath") &&
         local_sys.get() == sys.get() &&
         uses_own_builtins(posixpath.get(), {{"isinstance", nullptr},
                                             {"bytes", as_object(&PyBytes_Type)},
                                             {"map", as_object(&PyMap_Type)}}) &&
         uses_own_builtins(local, {{"str", as_object(&PyUnicode_Type)}, {"len", nullptr}});
}

// `directory / name` for an exact str name on 3.12 and 3.13: a new path of the directory's type
// whose `_raw_paths` is a copy of the directory's with the name appended, as PurePath.__init__
// builds it; nothing else of the new path is set. An empty Ref, with no error set, where the
// directory has no list of segments (pathlib then raises its own error).
Ref join_raw_paths(const Context &names, PyObject *directory, PyObject *name) {
  PyObject *raw = nullptr;
  if (!read_slot(directory, names[Name::raw_paths], raw) || raw == nullptr || !PyList_CheckExact(raw)) {
    return Ref();
  }
  // A copy made as [].extend(raw) makes it: allocated to its size.
  Ref segments = Ref::steal(PyList_GetSlice(raw, 0, PyList_GET_SIZE(raw)));
  append(segments.get(), name);
  Ref no_arguments = Ref::steal(PyTuple_New(0));
  Ref child = Ref::steal(PyBaseObject_Type.tp_new(Py_TYPE(directory), no_arguments.get(), nullptr));
  check(PyObject_SetAttr(child.get(), names[Name::raw_paths], segments.get()));
  return child;
}

// The str of a path whose string and parts are not computed yet, made as `text_is_standard`
// says, with the slots set that pathlib sets; an empty Ref, with no error set, for any other path
// (one whose segments are not a list of exact strs, or whose sys.intern is no longer the builtin).
Ref text_of_unparsed(const Context &names, PyObject *path) {
  for (Name computed : {Name::text_slot, Name::drive, Name::root_part, Name::tail_cached}) {
    PyObject *value = nullptr;
    if (!read_slot(path, names[computed], value) || value != nullptr) {
      return Ref();
    }
  }
  PyObject *raw = nullptr;
  Ref sys = loaded_module(names[Name::sys]);
  Ref intern = sys ? attribute(sys.get(), names[Name::intern]) : Ref();
  if (!read_slot(path, names[Name::raw_paths], raw) || raw == nullptr || !PyList_CheckExact(raw) || !intern ||
      !PyCFunction_Check(intern.get()) || PyCFunction_GET_SELF(intern.get()) != sys.get() ||
      std::strcmp(reinterpret_cast<PyCFunctionObject *>(intern.get())->m_ml->ml_name, "intern") != 0) {
    return Ref();
  }
  Ref held_segments = Ref::new_ref(raw);
  Py_ssize_t count = PyList_GET_SIZE(raw);
  for (Py_ssize_t index = 0; index < count; ++index) {
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(raw, index))) {
      return Ref();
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
  check(PyObject_SetAttr(path, names[Name::drive], empty.get()));
  check(PyObject_SetAttr(path, names[Name::root_part], root.get()));
  check(PyObject_SetAttr(path, names[Name::tail_cached], tail.get()));
  check(PyObject_SetAttr(path, names[Name::text_slot], text.get()));
  return text;
}

// Where the running interpreter's pathlib keeps a PosixPath's code: 3.12's one module, or 3.13's
// pathlib._local with the bases PurePathBase and PathBase in pathlib._abc.
std::optional<RawPathsPathlib> raw_paths_pathlib(PyObject *module) {
  if (running_pathlib() == Pathlib::raw_paths) {
    return RawPathsPathlib{Ref::new_ref(module),
                           Ref::new_ref(module),
                           "Path.exists",
                           "PurePath.with_segments",
                           module,
                           "_flavour",
                           true,
                           false,
                           false};
  }
  Ref local = loaded_module("pathlib._local");
  Ref abstract = loaded_module("pathlib._abc");
  if (running_pathlib() != Pathlib::package || !local || !abstract) {
    return std::nullopt;
  }
  PyObject *segments_owner = abstract.get();
  return RawPathsPathlib{std::move(local),
                         std::move(abstract),
                         "PathBase.exists",
                         "PurePathBase.with_segments",
                         segments_owner,
                         "parser",
                         false,
                         true,
                         true};
}

}  // namespace

void PlainPaths::Grounds::type_of(PyObject *object) {
  PyTypeObject *type = Py_TYPE(object);
  unsigned int tag = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
  types_.push_back({Ref::new_ref(object), Ref::new_ref(reinterpret_cast<PyObject *>(type)), tag});
}

Ref PlainPaths::Grounds::entry(PyObject *dict, PyObject *key) {
  PyObject *value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) {
    throw PyError{};
  }
  auto held = [value] { return value != nullptr ? Ref::new_ref(value) : Ref(); };
  entries_.push_back({Ref::new_ref(dict), Ref::new_ref(key), held()});
  return held();
}

void PlainPaths::Grounds::function(PyObject *function) {
  auto held = [](PyObject *object) { return object != nullptr ? Ref::new_ref(object) : Ref(); };
  functions_.push_back({Ref::new_ref(function), held(PyFunction_GET_CODE(function)),
                        held(PyFunction_GET_DEFAULTS(function)), held(PyFunction_GET_KW_DEFAULTS(function))});
}

bool PlainPaths::Grounds::hold() const {
  if (!recorded_) {
    return false;
  }
  for (const TypeSeen &seen : types_) {
    PyTypeObject *type = Py_TYPE(seen.object.get());
    if (reinterpret_cast<PyObject *>(type) != seen.type.get() || seen.tag == 0 ||
        !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag != seen.tag) {
      return false;
    }
  }
  for (const EntrySeen &seen : entries_) {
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
  if (verdict_.stale) {
    verdict_.stale = false;
    verdict_.plain[read].reset();  // reading rests on more than the grounds hold
    if (!verdict_.grounds.hold()) {
      verdict_ = Verdict{};
    }
  }
  if (type != verdict_.type.get()) {
    verdict_ = Verdict{Ref::new_ref(type)};
  }
  std::optional<bool> &plain = verdict_.plain[use];
  if (!plain) {
    plain = decide(path, use);
  }
  return *plain;
}

// What pathlib's code does for `exists()`, `read_text` and `/` on a plain PosixPath, when every
// piece of it is pathlib's own: pathlib's methods and flavour, `os.stat`, `os.fspath`,
// `sys.intern`, io's `open` and the codec registry's UTF-8 decoder.
bool PlainPaths::decide(PyObject *path, Use use) {
  const Context &names = context_;
  PyTypeObject *type = Py_TYPE(path);
  Ref pathlib = loaded_module(names[Name::pathlib]);
  Ref posix_path = pathlib ? attribute(pathlib.get(), names[Name::posix_path]) : Ref();
  Ref file = pathlib ? attribute(pathlib.get(), names[Name::file]) : Ref();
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
  if (use == text_use) {
    return false;  // 3.11's pathlib makes a path's string when it makes the path
  }
  if (use != read) {
    verdict_.grounds.type_of(path);
    return use == exists_use ? decide_exists(type, pathlib.get(), file.get())
                             : decide_join(type, pathlib.get(), file.get());
  }
  auto is_own = [&](Name name, const char *text) {
    return bool(pathlib_function(names, _PyType_Lookup(type, names[name]), file.get(), text));
  };
  Ref io = attribute(pathlib.get(), names[Name::io]);
  Ref io_module = loaded_module(names[Name::io_module]);
  return is_own(Name::read_text, "read_text") && is_own(Name::open, "open") &&
         has_open_defaults(_PyType_Lookup(type, names[Name::read_text]), 2, false) &&
         has_open_defaults(_PyType_Lookup(type, names[Name::open]), 5, true) &&
         is_builtin_of(io.get(), names[Name::open], io_module.get(), "open") &&
         is_builtin_of(io.get(), names[Name::text_encoding], io_module.get(), "text_encoding") &&
         is_standard_utf8_decoder(names);
}

bool PlainPaths::decide_raw_paths(PyTypeObject *type, PyObject *pathlib, Use use) {
  verdict_.grounds.cannot_hold();
  std::optional<RawPathsPathlib> code = raw_paths_pathlib(pathlib);
  if (!code) {
    return false;
  }
  switch (use) {
    case exists_use:
      if (!exists_is_standard(type, *code)) {
        return false;
      }
      verdict_.ignored_errnos = attribute(code->abstract.get(), context_[Name::ignored_errnos]);
      return bool(verdict_.ignored_errnos);
    case read: return read_is_standard(context_, type, *code);
    case join_use: return join_is_standard(type, *code);
    default: return text_is_standard(type, *code);
  }
}

bool PlainPaths::is_own_function(PyObject *candidate, PyObject *file, const char *name) {
  Ref function = pathlib_function(context_, candidate, file, name);
  if (function) {
    verdict_.grounds.function(function.get());
  }
  return bool(function);
}

bool PlainPaths::is_own_method(PyTypeObject *type, Name name, PyObject *file, const char *text) {
  return is_own_function(_PyType_Lookup(type, context_[name]), file, text);
}

// exists() runs `self.stat()`, that is `os.stat(self, follow_symlinks=True)`, and passes over the
// errors that `_ignore_error` finds in `_IGNORED_ERRNOS` (or `_IGNORED_WINERRORS`).
bool PlainPaths::decide_exists(PyTypeObject *type, PyObject *pathlib, PyObject *file) {
  const Context &names = context_;
  Grounds &grounds = verdict_.grounds;
  auto is_own = [&](Name name, const char *text) { return is_own_method(type, name, file, text); };
  PyObject *globals = PyModule_GetDict(pathlib);
  Ref ignore_error = grounds.entry(globals, names[Name::ignore_error]);
  Ref ignored_errnos = grounds.entry(globals, names[Name::ignored_errnos]);
  Ref ignored_winerrors = grounds.entry(globals, names[Name::ignored_winerrors]);
  Ref os = grounds.entry(globals, names[Name::os]);
  if (!is_own(Name::exists, "exists") || !is_own(Name::stat, "stat") || !is_own(Name::fspath, "__fspath__") ||
      !is_own(Name::str_method, "__str__") || !is_own_function(ignore_error.get(), file, "_ignore_error") ||
      !is_errno_table(ignored_errnos.get()) || !is_errno_table(ignored_winerrors.get()) || !os ||
      !PyModule_Check(os.get())) {
    return false;
  }
  PyObject *stat = _PyType_Lookup(type, names[Name::stat]);
  PyObject *keyword_defaults = PyFunction_Check(stat) ? PyFunction_GET_KW_DEFAULTS(stat) : nullptr;
  if (keyword_defaults == nullptr || !PyDict_CheckExact(keyword_defaults) ||
      grounds.entry(keyword_defaults, names[Name::follow_symlinks]).get() != Py_True ||
      !is_builtin_function(grounds.entry(PyModule_GetDict(os.get()), names[Name::stat]).get(),
                           loaded_module(names[Name::posix]).get(), "stat")) {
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
  Grounds &grounds = verdict_.grounds;
  auto is_own = [&](Name name, const char *text) { return is_own_method(type, name, file, text); };
  PyObject *globals = PyModule_GetDict(pathlib);
  PyObject *found = _PyType_Lookup(type, names[Name::flavour]);
  Ref flavour = found != nullptr ? Ref::new_ref(found) : Ref();
  Ref flavour_type = grounds.entry(globals, names[Name::posix_flavour]);
  if (!flavour || !flavour_type ||
      reinterpret_cast<PyObject *>(Py_TYPE(flavour.get())) != flavour_type.get() ||
      Py_TYPE(flavour.get())->tp_getattro != PyObject_GenericGetAttr) {
    return false;
  }
  grounds.type_of(flavour.get());
  Ref instance_attributes = Ref::steal(PyObject_GenericGetDict(flavour.get(), nullptr));
  // A flavour attribute read plainly: from its class, with nothing of that name on the instance.
  auto flavour_class_attribute = [&](Name name) {
    return grounds.entry(instance_attributes.get(), names[name])
               ? nullptr
               : _PyType_Lookup(Py_TYPE(flavour.get()), names[name]);
  };
  auto is_own_flavour_method = [&](Name name, const char *text) {
    PyObject *method = flavour_class_attribute(name);
    return method != nullptr && PyFunction_Check(method) && is_own_function(method, file, text);
  };
  Ref sys = loaded_module(names[Name::sys]);
  Ref os = grounds.entry(globals, names[Name::os]);
  Ref posix = loaded_module(names[Name::posix]);
  return PyDict_CheckExact(instance_attributes.get()) && is_own(Name::truediv, "__truediv__") &&
         is_own(Name::make_child, "_make_child") && is_own(Name::parse_args, "_parse_args") &&
         is_own(Name::from_parsed_parts, "_from_parsed_parts") &&
         type->tp_setattro == PyObject_GenericSetAttr &&
         is_own_flavour_method(Name::parse_parts, "parse_parts") &&
         is_own_flavour_method(Name::join_parsed_parts, "join_parsed_parts") &&
         is_own_flavour_method(Name::splitroot, "splitroot") &&
         is_text(flavour_class_attribute(Name::sep), "/") &&
         is_text(flavour_class_attribute(Name::altsep), "") && sys &&
         grounds.entry(globals, names[Name::sys]).get() == sys.get() &&
         is_builtin_function(grounds.entry(PyModule_GetDict(sys.get()), names[Name::intern]).get(), sys.get(),
                             "intern") &&
         os && PyModule_Check(os.get()) &&
         is_builtin_function(grounds.entry(PyModule_GetDict(os.get()), names[Name::fspath_function]).get(),
                             posix.get(), "fspath");
}

bool PlainPaths::exists(PyObject *path) {
  if (!is_plain(path, exists_use)) {
    bool found = truthy(call_method(path, context_[Name::exists]).get());
    forget();
    return found;
  }
  Ref ignored_errnos = verdict_.ignored_errnos.copy();
  Ref text = is_plain(path, text_use) ? text_of_unparsed(context_, path) : Ref();
  if (!text) {
    text = Ref::steal(PyOS_FSPath(path));
  }
  PyObject *encoded = nullptr;
  if (PyUnicode_FSConverter(text.get(), &encoded) == 0) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw PyError{};
    }
    PyErr_Clear();  // a name with a NUL byte names nothing
    return false;
  }
  Ref encoded_path = Ref::steal(encoded);
  struct stat status;
  int result;
  int error;
  Py_BEGIN_ALLOW_THREADS;
  result = ::stat(PyBytes_AS_STRING(encoded), &status);
  error = errno;
  Py_END_ALLOW_THREADS;
  if (result == 0) {
    return true;
  }
  if (is_in_errno_table(ignored_errnos.get(), error)) {
    return false;
  }
  raise_os_error(error, text.get());
}

// `directory / name`. For one plain part ("/"-free, neither "" nor ".") pathlib parses `name`
// to [sys.intern(name)] and makes the child from the directory's drive, root and parts plus
// that one; so does this.
Ref PlainPaths::join(PyObject *directory, PyObject *name) {
  if (running_pathlib() != Pathlib::parsed_parts) {
    // 3.12 on: the child keeps the directory's segments and the name, unparsed.
    Ref child = PyUnicode_CheckExact(name) && is_plain(directory, join_use)
                    ? join_raw_paths(context_, directory, name)
                    : Ref();
    if (!child) {
      child = marks::join(directory, name);
      forget();
    }
    return child;
  }
  bool is_one_part = PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) != 0 &&
                     PyUnicode_CompareWithASCIIString(name, ".") != 0 &&
                     PyUnicode_FindChar(name, '/', 0, PyUnicode_GET_LENGTH(name), 1) == -1;
  Ref drive;
  Ref root;
  Ref parts;
  if (is_one_part && is_plain(directory, join_use)) {
    drive = attribute(directory, context_[Name::drive]);
    root = attribute(directory, context_[Name::root_part]);
    parts = attribute(directory, context_[Name::path_parts]);
  }
  if (!drive || !root || !parts || !PyList_CheckExact(parts.get())) {
    Ref joined = marks::join(directory, name);
    forget();
    return joined;
  }
  Ref child_parts = Ref::steal(PyList_GetSlice(parts.get(), 0, PyList_GET_SIZE(parts.get())));
  PyObject *part = Py_NewRef(name);
  PyUnicode_InternInPlace(&part);
  append(child_parts.get(), Ref::steal(part).get());
  Ref no_arguments = Ref::steal(PyTuple_New(0));
  Ref child = Ref::steal(PyBaseObject_Type.tp_new(Py_TYPE(directory), no_arguments.get(), nullptr));
  check(PyObject_SetAttr(child.get(), context_[Name::drive], drive.get()));
  check(PyObject_SetAttr(child.get(), context_[Name::root_part], root.get()));
  check(PyObject_SetAttr(child.get(), context_[Name::path_parts], child_parts.get()));
  return child;
}

Ref PlainPaths::frames_dir(PyObject *product_id) {
  Ref function = context_.global(Name::frames_dir);
  if (!context_.is_own_function(function.get(), marks::frames_dir)) {
    Ref directory = call(function.get(), {product_id});
    forget();
    return directory;
  }
  Ref bundle = context_.call_global(Name::bundle_dir, {product_id});
  forget();  // the sibling ran
  return join(bundle.get(), context_[Name::frames]);
}

void raise_escape(PyObject *name) {
  Ref shown = Ref::steal(PyObject_Format(name, nullptr));
  Ref message = Ref::steal(PyUnicode_FromFormat("path escapes the marking store: %S", shown.get()));
  PyErr_SetObject(PyExc_ValueError, message.get());
  throw PyError{};
}

Ref frame_path(const Context &context, Args args) {
  PyObject *product_id = args[0];
  PyObject *name = args[1];
  Ref directory = context.call_global(Name::frames_dir, {product_id});
  Ref safe = context.call_global(Name::safe_name, {name});
  Ref candidate = call_method(join(directory.get(), safe.get()).get(), context[Name::resolve]);
  Ref root = call_method(context.call_global(Name::frames_dir, {product_id}).get(), context[Name::resolve]);
  Ref ancestors = getattr(candidate.get(), context[Name::parents]);
  if (check(PySequence_Contains(ancestors.get(), root.get())) == 0) {
    raise_escape(name);
  }
  return candidate;
}

bool is_plain_component(PyObject *name) {
  if (!PyUnicode_Check(name)) {
    return false;
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  if (length == 0 || PyUnicode_CompareWithASCIIString(name, ".") == 0 ||
      PyUnicode_CompareWithASCIIString(name, "..") == 0) {
    return false;
  }
  // One component: no separator of either platform, and so never absolute.
  return PyUnicode_FindChar(name, '/', 0, length, 1) == -1 &&
         PyUnicode_FindChar(name, '\\', 0, length, 1) == -1;
}

}  // namespace marks
