// The switch that turns fast paths off (see fast_paths_off.hpp).
// May use: the C API, the list of fast paths.
#include "fast_paths_off.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace marks {
namespace {

struct Named {
  std::string_view name;
  FastPath path;
};

constexpr Named fast_paths[] = {
    {"json_writer", FastPath::json_writer}, {"json_reader", FastPath::json_reader},
    {"direct_read", FastPath::direct_read}, {"direct_write", FastPath::direct_write},
    {"exists", FastPath::exists},           {"join", FastPath::join},
    {"path_text", FastPath::path_text},     {"frame_reads", FastPath::frame_reads},
    {"in_place", FastPath::in_place},       {"sort", FastPath::sort},
    {"resolve", FastPath::resolve},
};

unsigned bit_of(FastPath path) { return 1u << static_cast<unsigned>(path); }

// One bit per fast path turned off. Process-wide, as the environment it is read from is: every
// instance of the module reads the same variable.
unsigned switched_off = 0;

}  // namespace

void read_fast_paths_off() {
  const char *variable = std::getenv("MARKS_WITHOUT_FAST_PATHS");
  unsigned off = 0;
  for (std::string_view rest = variable ? variable : ""; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (name.empty()) {
      continue;
    }
    const Named *found = nullptr;
    for (const Named &candidate : fast_paths) {
      if (candidate.name == name) {
        found = &candidate;
      }
    }
    if (found == nullptr) {
      PyErr_Format(PyExc_ValueError, "MARKS_WITHOUT_FAST_PATHS names no fast path: %s",
                   std::string(name).c_str());
      throw PyError{};
    }
    off |= bit_of(found->path);
  }
  switched_off = off;
}

// Declared in host/versions.hpp, whose is_proven asks it.
bool is_switched_off(FastPath path) { return (switched_off & bit_of(path)) != 0; }

}  // namespace marks
