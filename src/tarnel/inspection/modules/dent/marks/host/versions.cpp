// The table of interpreter versions each fast path was proven on (see versions.hpp).
// May use: the C API only.
#include "host/versions.hpp"

namespace marks {
namespace {

// One bit per interpreter version.
enum Version : unsigned {
  python_3_11 = 1u << 0,
  python_3_12 = 1u << 1,
  python_3_13 = 1u << 2,
};

struct Proof {
  FastPath path;
  unsigned versions;
};

// Every fast path and the versions whose standard library the differential tests compared it
// with. A new interpreter version is added here only once the tests pass on it.
constexpr Proof proven_on[] = {
    {FastPath::json_writer, python_3_11 | python_3_12 | python_3_13},
    {FastPath::json_reader, python_3_11 | python_3_12 | python_3_13},
    {FastPath::direct_read, python_3_11 | python_3_12 | python_3_13},
    {FastPath::direct_write, python_3_11 | python_3_12 | python_3_13},
    {FastPath::exists, python_3_11 | python_3_12 | python_3_13},
    {FastPath::join, python_3_11 | python_3_12 | python_3_13},
    {FastPath::path_text, python_3_11 | python_3_12 | python_3_13},
    {FastPath::frame_reads, python_3_11 | python_3_12 | python_3_13},
    {FastPath::in_place, python_3_11 | python_3_12 | python_3_13},
    {FastPath::sort, python_3_11 | python_3_12 | python_3_13},
    {FastPath::resolve, python_3_11 | python_3_12 | python_3_13},
};

// The running interpreter's version bit; 0 for a version none is proven on.
unsigned running_version() {
  unsigned major = (Py_Version >> 24) & 0xff;
  unsigned minor = (Py_Version >> 16) & 0xff;
  if (major != 3) {
    return 0;
  }
  switch (minor) {
    case 11: return python_3_11;
    case 12: return python_3_12;
    case 13: return python_3_13;
    default: return 0;
  }
}

}  // namespace

bool is_proven(FastPath path) {
  if (is_switched_off(path)) return false;
  for (const Proof &proof : proven_on) {
    if (proof.path == path) {
      return (proof.versions & running_version()) != 0;
    }
  }
  return false;
}

Interpreter running_interpreter() {
  switch (running_version()) {
    case python_3_11: return Interpreter::python_3_11;
    case python_3_12: return Interpreter::python_3_12;
    case python_3_13: return Interpreter::python_3_13;
    default: return Interpreter::other;
  }
}

Pathlib running_pathlib() {
  switch (running_interpreter()) {
    case Interpreter::python_3_11: return Pathlib::parsed_parts;
    case Interpreter::python_3_12: return Pathlib::raw_paths;
    case Interpreter::python_3_13: return Pathlib::package;
    default: return Pathlib::other;
  }
}

}  // namespace marks
