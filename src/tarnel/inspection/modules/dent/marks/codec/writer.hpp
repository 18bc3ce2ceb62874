// The JSON writer: exactly the text `json.dumps(value, ensure_ascii=False, indent=2)` makes.
// May use: the C API, only to read the objects it writes. Knows nothing of the store, pathlib or
// the module namespace; whether the host's json is the standard one is decided by host/json.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "ref.hpp"

namespace marks {

// The escape json.dumps writes for a character below 0x20, '"' or '\\', made in `buffer`.
std::string_view escape_of(unsigned char character, std::array<char, 6> &buffer);

// The text `json.dumps(value, ensure_ascii=False, indent=2)` makes, for values of exact dicts,
// lists, strs, ints, floats, bools and None; nothing for a value holding anything else (or too
// deep), which json.dumps itself then writes or refuses.
std::optional<Ref> encode_exactly(PyObject *value);

}  // namespace marks
