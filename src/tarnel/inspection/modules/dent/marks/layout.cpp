// Where a product's store lives, and the names its frames are stored under.
#include <sys/stat.h>

#include <cerrno>

#include "store.hpp"

namespace marks {

Ref safe_name(const Context &context, Args args) {
  Ref substitute = getattr(context.global(Name::re).get(), context[Name::sub]);
  Ref converted = Ref::steal(PyObject_Str(args[0]));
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

// Whether `path.exists()` would run pathlib's own code: a plain PosixPath whose exists, stat,
// __fspath__ and __str__ are pathlib's, over the os module's own stat.
bool is_plain_posix_path(const Context &context, PyObject *path) {
  Ref pathlib = loaded_module("pathlib");
  Ref posix_path = pathlib ? attribute(pathlib.get(), "PosixPath") : Ref();
  if (!posix_path || reinterpret_cast<PyObject *>(Py_TYPE(path)) != posix_path.get()) {
    return false;
  }
  Ref file = attribute(pathlib.get(), "__file__");
  if (!file || !PyUnicode_Check(file.get())) {
    return false;
  }
  auto is_pathlib_method = [&](Name name, const char *text) {
    return is_function_of(_PyType_Lookup(Py_TYPE(path), context[name]), file.get(), text);
  };
  if (!is_pathlib_method(Name::exists, "exists") || !is_pathlib_method(Name::stat, "stat") ||
      !is_pathlib_method(Name::fspath, "__fspath__") || !is_pathlib_method(Name::str_method, "__str__") ||
      !has_keyword_defaults(_PyType_Lookup(Py_TYPE(path), context[Name::stat]),
                            {{"follow_symlinks", Py_True}}) ||
      !is_function_of(attribute(pathlib.get(), "_ignore_error").get(), file.get(), "_ignore_error")) {
    return false;
  }
  Ref os = attribute(pathlib.get(), "os");
  Ref os_stat = os ? attribute(os.get(), "stat") : Ref();
  Ref posix = loaded_module("posix");
  return os_stat && PyCFunction_Check(os_stat.get()) && posix &&
         PyCFunction_GET_SELF(os_stat.get()) == posix.get();
}

}  // namespace

bool PathProbe::exists(PyObject *path) {
  if (reinterpret_cast<PyObject *>(Py_TYPE(path)) != checked_type_.get()) {
    checked_type_ = Ref::new_ref(reinterpret_cast<PyObject *>(Py_TYPE(path)));
    plain_ = is_plain_posix_path(context_, path);
  }
  if (!plain_) {
    return truthy(call_method(path, context_[Name::exists]).get());
  }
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
  if (error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP) {
    return false;
  }
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  throw PyError{};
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
