// Owned references and calls (see ref.hpp). May use: the C API only.
#include "ref.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace marks {
namespace {

// A thread's first C++ throw makes the runtime's per-thread exception state, and a thread's first
// read of one of this module's thread_local variables makes their block. Both live in the dynamic
// thread-local storage of a shared object loaded after the thread started (the C++ runtime loaded
// with this module, or linked into it statically), which glibc allocates on first use and, when
// that allocation fails, aborts the process. So each thread makes both at its first call, while a
// block far larger than they need was just allocated and freed (its memory is what they take);
// when even that block cannot be had, the call raises MemoryError without throwing. Once made they
// stay for the thread's life, and a key of the interpreter's thread-specific storage marks the
// thread: reading it touches no dynamic thread-local storage and allocates nothing (the host's key
// rather than a pthread key of the module's own, which would bind the module to the threading
// symbols of glibc 2.34). Where the runtime's storage is static (preloaded, as under the
// sanitizers), making it costs nothing.
constexpr std::size_t thread_state_reserve = 64 * 1024;

Py_tss_t prepared_thread = Py_tss_NEEDS_INIT;
const bool have_prepared_thread = PyThread_tss_create(&prepared_thread) == 0;

// Every thread_local of a shared object is in the object's one block: reading this makes it.
thread_local volatile bool module_thread_block;

constexpr std::size_t max_arguments = 8;

// Lays out [self?, positional..., keyword values...] for vectorcall, slot 0 kept free for the callee.
class ArgumentVector {
 public:
  ArgumentVector(PyObject *self, std::initializer_list<PyObject *> positional,
                 std::initializer_list<Keyword> keywords) {
    if (self != nullptr) {
      slots_[1 + count_++] = self;
    }
    for (PyObject *argument : positional) {
      slots_[1 + count_++] = argument;
    }
    positional_ = count_;
    if (keywords.size() != 0) {
      names_ = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
      Py_ssize_t index = 0;
      for (const Keyword &keyword : keywords) {
        PyTuple_SET_ITEM(names_.get(), index++, Py_NewRef(keyword.name));
        slots_[1 + count_++] = keyword.value;
      }
    }
  }
  PyObject *const *arguments() const { return slots_.data() + 1; }
  std::size_t positional_flags() const { return positional_ | PY_VECTORCALL_ARGUMENTS_OFFSET; }
  PyObject *names() const { return names_.get(); }

 private:
  std::array<PyObject *, max_arguments + 1> slots_{};
  std::size_t count_ = 0;
  std::size_t positional_ = 0;
  Ref names_;
};

}  // namespace

bool thread_can_throw() noexcept {
  if (have_prepared_thread && PyThread_tss_get(&prepared_thread) != nullptr) {
    return true;
  }
  void *reserve = std::malloc(thread_state_reserve);
  if (reserve == nullptr) {
    return false;
  }
  std::free(reserve);
  module_thread_block = true;
  try {
    throw PyError{};
  } catch (const PyError &) {
  }
  if (have_prepared_thread) {
    PyThread_tss_set(&prepared_thread, &prepared_thread);  // failing, the next call prepares again
  }
  return true;
}

void set_error_for_current_exception() noexcept {
  try {
    throw;
  } catch (const PyError &) {
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::length_error &) {
    PyErr_NoMemory();
  } catch (const std::exception &error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

Ref call(PyObject *callable, std::initializer_list<PyObject *> positional,
         std::initializer_list<Keyword> keywords) {
  outside_code_may_run();
  ArgumentVector vector(nullptr, positional, keywords);
  return Ref::steal(
      PyObject_Vectorcall(callable, vector.arguments(), vector.positional_flags(), vector.names()));
}

Ref call_method(PyObject *self, PyObject *name, std::initializer_list<PyObject *> positional,
                std::initializer_list<Keyword> keywords) {
  outside_code_may_run();
  ArgumentVector vector(self, positional, keywords);
  return Ref::steal(
      PyObject_VectorcallMethod(name, vector.arguments(), vector.positional_flags(), vector.names()));
}

std::array<Ref, 3> PendingError::details() {
  PyErr_NormalizeException(&type_, &value_, &traceback_);
  if (value_ != nullptr && traceback_ != nullptr) {
    PyException_SetTraceback(value_, traceback_);
  }
  auto or_none = [](PyObject *object) { return Ref::new_ref(object ? object : Py_None); };
  return {or_none(type_), or_none(value_), or_none(traceback_)};
}

void PendingError::raise_as_context_of_current() {
  PyErr_NormalizeException(&type_, &value_, &traceback_);
  if (value_ != nullptr && traceback_ != nullptr) {
    PyException_SetTraceback(value_, traceback_);
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && value_ != nullptr && value != value_) {
    PyException_SetContext(value, std::exchange(value_, nullptr));
  }
  PyErr_Restore(type, value, traceback);
  throw PyError{};
}

}  // namespace marks
