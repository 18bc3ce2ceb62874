// The interpreter versions the fast paths were proven on (see versions.hpp).
// May use: the C API only.
#include "host/versions.hpp"

namespace marks {

// Every fast path is proven on the interpreter versions 3.11 to 3.13: the differential tests
// compared each one with the standard library of each of them. A new version is added here only
// once the tests pass on it.
Interpreter running_interpreter() {
  constexpr unsigned first_proven_minor = 11;
  constexpr unsigned last_proven_minor = 13;
  static_assert(static_cast<unsigned>(Interpreter::other) == last_proven_minor - first_proven_minor + 1);
  unsigned major = (Py_Version >> 24) & 0xff;
  unsigned minor = (Py_Version >> 16) & 0xff;
  if (major != 3 || minor < first_proven_minor || minor > last_proven_minor) {
    return Interpreter::other;
  }
  return static_cast<Interpreter>(minor - first_proven_minor);
}

bool is_proven(FastPath path) {
  return !is_switched_off(path) && running_interpreter() != Interpreter::other;
}

Pathlib running_pathlib() {
  // Each supported version has a pathlib of its own, in the same order.
  static_assert(static_cast<int>(Pathlib::package) == static_cast<int>(Interpreter::python_3_13) &&
                static_cast<int>(Pathlib::other) == static_cast<int>(Interpreter::other));
  return static_cast<Pathlib>(running_interpreter());
}

}  // namespace marks
