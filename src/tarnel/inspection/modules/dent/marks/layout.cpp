// Where a product's store lives, and the names its frames are stored under.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

// Whether a text file opened with encoding "utf-8" decodes with the standard library's decoder:
// codecs' BufferedIncrementalDecoder over _codecs.utf_8_decode, on a plain class.
bool is_standard_utf8_decoder(const Context &names) {
  PyObject *found = _PyCodec_LookupTextEncoding("utf-8", "codecs.open()");
  if (found == nullptr) {
    PyErr_Clear();
    return false;
  }
  Ref info = Ref::steal(found);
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
  if (!posix_path || reinterpret_cast<PyObject *>(type) != posix_path.get() || !file ||
      !PyUnicode_Check(file.get()) || type->tp_getattro != PyObject_GenericGetAttr) {
    return false;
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
  Ref text = Ref::steal(PyOS_FSPath(path));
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
