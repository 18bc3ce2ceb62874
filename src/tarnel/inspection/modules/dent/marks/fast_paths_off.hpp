// The development switch that turns fast paths off, so that each can be timed against the host
// calls it stands for and those calls stay tested: MARKS_WITHOUT_FAST_PATHS, a comma-separated
// list of fast paths by their names in host/versions.hpp (e.g. "exists,join"), read once when the
// module is initialised. A fast path named there is off for the whole process, as it is on an
// interpreter version it was not proven on: the module makes the host calls.
// Part of the module's frame. May use: the C API, the list of fast paths.
#pragma once

#include "host/versions.hpp"

namespace marks {

// Reads MARKS_WITHOUT_FAST_PATHS; raises ValueError for a name that is no fast path.
void read_fast_paths_off();

}  // namespace marks
