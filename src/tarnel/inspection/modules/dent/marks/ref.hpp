// Owned references and the calling helpers every unit is written with.
// May use: the C API only. Knows nothing of the module, the store or the standard library.
//
// Ownership, everywhere in the module:
// - A returned `Ref` is a new reference the caller owns. An empty `Ref` means one thing: there is
//   no object (an iterator at its end, an attribute, module or entry that is not there). An error
//   is a thrown PyError; "leave it to the host" is a std::optional or a named result, never an
//   empty `Ref` (the JSON parser's hot loop is the one documented exception, inside the codec).
// - A raw `PyObject *` parameter is borrowed for the length of the call: the caller keeps it
//   alive, and the callee increfs it (`Ref::new_ref`) before running any code that could drop the
//   caller's last reference, and to keep it past the call.
// - A raw `PyObject *` held in a container or a struct is borrowed from an owner named beside it
//   (a list's items, a class's namespace) and is valid only while that owner runs no Python code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace marks {

// Thrown when a Python error is set; turned into NULL or -1 once, at the C API boundary.
struct PyError {};

// Inside a catch block: sets the Python error that stands for the exception being handled. A
// PyError's is set already; a failed allocation is the host's MemoryError.
void set_error_for_current_exception() noexcept;

// Whether this thread may throw: true once the C++ runtime's per-thread exception state and this
// module's thread-local variables exist in it (made at its first call, see ref.cpp); false, with
// nothing thrown, when memory is too short to make them.
bool thread_can_throw() noexcept;

// Runs `body` at a boundary where C code calls the module (vectorcall, a getter, module exec):
// every C++ exception becomes its Python error as above, and `failure` (NULL or -1) is returned.
template <class Result, class Body>
Result at_boundary(Result failure, Body &&body) noexcept {
  if (!thread_can_throw()) {
    PyErr_NoMemory();
    return failure;
  }
  try {
    return body();
  } catch (...) {
    set_error_for_current_exception();
    return failure;
  }
}

// Runs `action`, letting no C++ exception but PyError leave it, so that code which runs on a
// Python error (an `except`, an `__exit__`) also runs on a failed allocation.
template <class Action>
decltype(auto) with_python_errors(Action &&action) {
  try {
    return action();
  } catch (...) {
    set_error_for_current_exception();
    throw PyError{};
  }
}

// Owns one strong reference. Built only through the named constructors; never converts implicitly.
class Ref {
 public:
  Ref() = default;
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref &operator=(Ref &&other) noexcept {
    Ref old(std::move(*this));
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference returned by the C API; NULL means an error is set.
  static Ref steal(PyObject *object) {
    if (object == nullptr) {
      throw PyError{};
    }
    return Ref(object);
  }
  // Adds a reference to a borrowed object, so that it outlives any Python code that runs next; a
  // null pointer (no object) gives an empty Ref.
  static Ref new_ref(PyObject *object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  PyObject *get() const { return object_; }
  PyObject *release() { return std::exchange(object_, nullptr); }
  Ref copy() const { return new_ref(object_); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject *object) : object_(object) {}
  PyObject *object_ = nullptr;
};

// Raises PyError when a C API status says an error is set.
inline int check(int status) {
  if (status < 0) {
    throw PyError{};
  }
  return status;
}

// How often code that is not the module's own may have run in this process: every helper below
// that may run Python code advances it, as does each release of the interpreter lock and each
// audit event the module raises (`audit`). Host recognition compares it with the count at which
// it last checked a verdict's grounds, and checks them again when it moved: the store never has to
// say that code ran. Advanced only while holding an interpreter lock, which every interpreter of
// the process shares (the module asks for no lock of its own).
inline std::uint64_t outside_code_count = 0;
inline void outside_code_may_run() { ++outside_code_count; }

// Raises the audit event `event`, whose hooks are Python code.
template <class... Arguments>
void audit(const char *event, const char *format, Arguments... arguments) {
  outside_code_may_run();
  check(PySys_Audit(event, format, arguments...));
}

inline Ref none() { return Ref::new_ref(Py_None); }
inline Ref boolean(bool value) { return Ref::new_ref(value ? Py_True : Py_False); }
inline Ref integer(Py_ssize_t value) { return Ref::steal(PyLong_FromSsize_t(value)); }
inline Ref text(const char *utf8) { return Ref::steal(PyUnicode_FromString(utf8)); }
inline Py_ssize_t length(PyObject *object) {
  outside_code_may_run();
  Py_ssize_t size = PyObject_Size(object);
  if (size < 0) {
    throw PyError{};
  }
  return size;
}
inline bool truthy(PyObject *object) {
  outside_code_may_run();
  return check(PyObject_IsTrue(object)) != 0;
}

// Keeps the cyclic collector from running while containers that cannot form a cycle are
// built in bulk: collecting meanwhile would only walk them again and again. Only for spans that
// run no Python code and keep the interpreter lock, so that no code and no other thread sees it.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  CollectorPause(const CollectorPause &) = delete;
  CollectorPause &operator=(const CollectorPause &) = delete;
  ~CollectorPause() {
    if (was_enabled_) {
      PyGC_Enable();
    }
  }

 private:
  bool was_enabled_;
};

// One keyword argument of a call: an interned name and its value.
struct Keyword {
  PyObject *name;
  PyObject *value;
};

// Calls `callable(*positional, **keywords)` through vectorcall.
Ref call(PyObject *callable, std::initializer_list<PyObject *> positional = {},
         std::initializer_list<Keyword> keywords = {});

// Calls `self.name(*positional, **keywords)` through the method vectorcall.
Ref call_method(PyObject *self, PyObject *name, std::initializer_list<PyObject *> positional = {},
                std::initializer_list<Keyword> keywords = {});

inline Ref getattr(PyObject *object, PyObject *name) {
  outside_code_may_run();
  return Ref::steal(PyObject_GetAttr(object, name));
}
inline Ref getitem(PyObject *object, PyObject *key) {
  outside_code_may_run();
  return Ref::steal(PyObject_GetItem(object, key));
}
inline void setitem(PyObject *object, PyObject *key, PyObject *value) {
  outside_code_may_run();
  check(PyObject_SetItem(object, key, value));
}
// `directory / name`, through the host's `/` operator whatever `directory` is.
inline Ref true_divide(PyObject *directory, PyObject *name) {
  outside_code_may_run();
  return Ref::steal(PyNumber_TrueDivide(directory, name));
}
// The next item of an iterator; an empty Ref once it is exhausted.
inline Ref next(PyObject *iterator) {
  outside_code_may_run();
  PyObject *item = PyIter_Next(iterator);
  if (item == nullptr && PyErr_Occurred()) {
    throw PyError{};
  }
  return item != nullptr ? Ref::steal(item) : Ref();
}
inline Ref iterate(PyObject *iterable) {
  outside_code_may_run();
  return Ref::steal(PyObject_GetIter(iterable));
}
inline Ref new_dict() { return Ref::steal(PyDict_New()); }
inline Ref new_list() { return Ref::steal(PyList_New(0)); }
inline void append(PyObject *list, PyObject *item) { check(PyList_Append(list, item)); }

// The exception that is leaving a scope, held while cleanup code runs and restored afterwards.
class PendingError {
 public:
  PendingError() { PyErr_Fetch(&type_, &value_, &traceback_); }
  PendingError(const PendingError &) = delete;
  PendingError &operator=(const PendingError &) = delete;
  ~PendingError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
  // The normalised exception triple, each a new reference (None where absent).
  std::array<Ref, 3> details();
  // Whether the held exception is an instance of `kind` (a class or a tuple of classes).
  bool matches(PyObject *kind) const { return PyErr_GivenExceptionMatches(type_, kind) != 0; }
  // Makes this the current error again.
  void restore() {
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
  }
  // Makes this the current error again and throws it onward.
  [[noreturn]] void raise() {
    restore();
    throw PyError{};
  }
  // Records this error as the context of the error that cleanup raised, then throws that one.
  [[noreturn]] void raise_as_context_of_current();

 private:
  PyObject *type_ = nullptr;
  PyObject *value_ = nullptr;
  PyObject *traceback_ = nullptr;
};

// Makes `error` the exception being handled while it lives, as in an `except` clause or while a
// `with` statement's __exit__ runs after its body raised: errors raised meanwhile take it as their context.
class HandlingError {
 public:
  explicit HandlingError(PyObject *error) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(error);
  }
  HandlingError(const HandlingError &) = delete;
  HandlingError &operator=(const HandlingError &) = delete;
  ~HandlingError() {
    PendingError pending;
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
    pending.restore();
  }

 private:
  PyObject *previous_;
};

}  // namespace marks
