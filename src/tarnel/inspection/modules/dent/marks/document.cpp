// The marks document: one defect mark, reading and atomically writing marks.json, and the
// locked update every changing operation runs in.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "store.hpp"

namespace marks {
namespace {

// `type(object).name` bound to `object`, the lookup a `with` statement makes.
Ref lookup_special(PyObject *object, PyObject *name, const char *missing_message) {
  PyObject *found = _PyType_Lookup(Py_TYPE(object), name);
  if (found == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, missing_message, Py_TYPE(object)->tp_name);
    }
    throw PyError{};
  }
  Ref descriptor = Ref::new_ref(found);
  descrgetfunc bind = Py_TYPE(descriptor.get())->tp_descr_get;
  if (bind == nullptr) {
    return descriptor;
  }
  return Ref::steal(bind(descriptor.get(), object, reinterpret_cast<PyObject *>(Py_TYPE(object))));
}

class FileDescriptor {
 public:
  FileDescriptor() = default;
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  void reset(int fd) { fd_ = fd; }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

[[noreturn]] void raise_os_error(int error, PyObject *path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  throw PyError{};
}

// The exclusive flock on marks.json.lock that keeps other processes out of a read-modify-write.
// Closing the descriptor releases it, also when the process dies.
class StoreLock {
 public:
  StoreLock(const Context &context, PyObject *product_id, StoreAccess access) {
    Ref bundle = context.call_global(Name::bundle_dir, {product_id});
    if (access == StoreAccess::create) {
      call_method(bundle.get(), context[Name::mkdir], {},
                  {{context[Name::parents], Py_True}, {context[Name::exist_ok], Py_True}});
    }
    Ref path = join(bundle.get(), context[Name::lock_file]);
    PyObject *encoded = nullptr;
    if (PyUnicode_FSConverter(path.get(), &encoded) == 0) {
      throw PyError{};
    }
    Ref encoded_path = Ref::steal(encoded);
    const char *file_name = PyBytes_AS_STRING(encoded);
    int fd;
    int error;
    Py_BEGIN_ALLOW_THREADS;
    fd = ::open(file_name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    error = errno;
    Py_END_ALLOW_THREADS;
    if (fd < 0) {
      // No bundle directory means no store: an edit of it finds nothing and writes nothing.
      if (error == ENOENT && access == StoreAccess::existing) {
        return;
      }
      raise_os_error(error, path.get());
    }
    fd_.reset(fd);
    for (;;) {
      int status;
      Py_BEGIN_ALLOW_THREADS;
      status = ::flock(fd, LOCK_EX);
      error = errno;
      Py_END_ALLOW_THREADS;
      if (status == 0) {
        return;
      }
      if (error != EINTR) {
        raise_os_error(error, path.get());
      }
      check(PyErr_CheckSignals());
    }
  }

 private:
  FileDescriptor fd_;
};

}  // namespace

Ref mark_as_dict(const Context &context, Args args) {
  Ref result = new_dict();
  Ref ndigits = integer(1);
  for (Name field : {Name::x, Name::y, Name::r}) {
    Ref value = getattr(args[0], context[field]);
    Ref number = Ref::steal(PyNumber_Float(value.get()));
    Ref rounded = call_method(number.get(), context[Name::round], {ndigits.get()});
    check(PyDict_SetItem(result.get(), context[field], rounded.get()));
  }
  return result;
}

Ref empty_document(const Context &context, Args) {
  Ref document = new_dict();
  check(PyDict_SetItem(document.get(), context[Name::schema], context.global(Name::schema_global).get()));
  check(PyDict_SetItem(document.get(), context[Name::frames], new_dict().get()));
  return document;
}

bool is_unusable_file_error(const Context &context) {
  PendingError pending;
  Ref decode_error;
  try {
    decode_error = getattr(context.global(Name::json).get(), context[Name::decode_error]);
  } catch (PyError &) {
    pending.raise_as_context_of_current();
  }
  bool unusable = pending.matches(PyExc_OSError) || pending.matches(decode_error.get());
  pending.restore();
  return unusable;
}

bool is_document(const Context &context, PyObject *parsed) {
  return PyDict_Check(parsed) && check(PySequence_Contains(parsed, context[Name::frames]));
}

Ref read_document(const Context &context, PyObject *path) {
  Ref content =
      call_method(path, context[Name::read_text], {}, {{context[Name::encoding], context[Name::utf_8]}});
  return call_method(context.global(Name::json).get(), context[Name::loads], {content.get()});
}

Ref load(const Context &context, Args args) {
  Ref path = context.call_global(Name::marks_path, {args[0]});
  if (!truthy(call_method(path.get(), context[Name::exists]).get())) {
    return context.call_global(Name::empty, {});
  }
  Ref parsed;
  try {
    parsed = read_document(context, path.get());
  } catch (PyError &) {
    if (!is_unusable_file_error(context)) {
      throw;
    }
    PyErr_Clear();
    return context.call_global(Name::empty, {});
  }
  if (!is_document(context, parsed.get())) {
    return context.call_global(Name::empty, {});
  }
  return parsed;
}

Ref save(const Context &context, Args args) {
  Ref path = context.call_global(Name::marks_path, {args[0]});
  call_method(getattr(path.get(), context[Name::parent]).get(), context[Name::mkdir], {},
              {{context[Name::parents], Py_True}, {context[Name::exist_ok], Py_True}});
  Ref temporary = call_method(path.get(), context[Name::with_suffix], {context[Name::temporary_suffix]});
  Ref indent = integer(2);
  Ref content = call_method(context.global(Name::json).get(), context[Name::dumps], {args[1]},
                            {{context[Name::ensure_ascii], Py_False}, {context[Name::indent], indent.get()}});
  call_method(temporary.get(), context[Name::write_text], {content.get()},
              {{context[Name::encoding], context[Name::utf_8]}});
  call_method(temporary.get(), context[Name::replace], {path.get()});
  return none();
}

Ref locked_update(const Context &context, PyObject *product_id, StoreAccess access, UpdateBody body) {
  Ref manager = context.global(Name::lock_global);
  Ref enter = lookup_special(manager.get(), context[Name::enter],
                             "'%.200s' object does not support the context manager protocol");
  Ref exit = lookup_special(manager.get(), context[Name::exit],
                            "'%.200s' object does not support the context manager protocol "
                            "(missed __exit__ method)");
  call(enter.get());
  Ref result;
  try {
    StoreLock store_lock(context, product_id, access);
    result = body();
  } catch (PyError &) {
    PendingError pending;
    auto [type, value, traceback] = pending.details();
    bool suppressed = false;
    try {
      suppressed = truthy(call(exit.get(), {type.get(), value.get(), traceback.get()}).get());
    } catch (PyError &) {
      pending.raise_as_context_of_current();
    }
    if (suppressed) {
      return none();
    }
    pending.raise();
  }
  call(exit.get(), {Py_None, Py_None, Py_None});
  return result;
}

}  // namespace marks

namespace marks {

Ref unpack(PyObject *item, Py_ssize_t expected) {
  Ref parts = Ref::steal(PySequence_Tuple(item));
  Py_ssize_t count = PyTuple_GET_SIZE(parts.get());
  if (count > expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    throw PyError{};
  }
  if (count < expected) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, count);
    throw PyError{};
  }
  return parts;
}

void sort_by_items(const Context &context, PyObject *list, std::initializer_list<PyObject *> keys) {
  Ref operator_module = Ref::steal(PyImport_ImportModule("operator"));
  Ref item_getter = Ref::steal(PyObject_GetAttrString(operator_module.get(), "itemgetter"));
  Ref sort_key = call(item_getter.get(), keys);
  call_method(list, context[Name::sort], {}, {{context[Name::key], sort_key.get()}});
}

}  // namespace marks
