// Recently seen object keys of the JSON reader. May use: the C API.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "ref.hpp"

namespace marks {

// Recently seen object keys: a marks file repeats a handful of short keys ("points", "x", ...)
// thousands of times, and one shared str for each saves making them anew.
class KeyCache {
 public:
  // The str of the `length` characters at `characters`, made by `make()` unless a cached one is
  // equal. The text goes on to `text_end`. Keys of one-byte characters are cached whatever they
  // hold (the caller passes only those whose bytes are their characters); keys of wider ones
  // only where each character fits in one byte.
  template <class Char, class Make>
  Ref get(const Char *characters, Py_ssize_t length, const Char *text_end, Make &&make) {
    if (length > max_length) {
      return make();
    }
    // A short key of one-byte characters is its own hash and its own comparison.
    std::uint64_t packed = 0;
    if constexpr (sizeof(Char) == 1) {
      if (text_end - characters >= 8) {
        std::memcpy(&packed, characters, 8);
        // The low `length` bytes, in two shifts as a shift by 64 is undefined.
        packed &= (std::uint64_t{1} << (4 * length) << (4 * length)) - 1;
      } else {
        for (Py_ssize_t index = 0; index < length; ++index) {
          packed |= std::uint64_t{characters[index]} << (8 * index);
        }
      }
    } else {
      Py_UCS4 seen = 0;
      for (Py_ssize_t index = 0; index < length; ++index) {
        seen |= characters[index];
        packed |= static_cast<std::uint64_t>(characters[index] & 0xff) << (8 * index);
      }
      if (seen >= 0x100) {
        return make();
      }
    }
    Slot &slot = slots_[(packed * 0x9e3779b97f4a7c15u + static_cast<std::uint64_t>(length)) >> 58];
    if (slot.text && slot.length == length && slot.packed == packed) {
      return slot.text.copy();
    }
    Ref made = make();
    if (made) {
      slot = Slot{made.copy(), packed, length};
    }
    return made;
  }

 private:
  static constexpr Py_ssize_t max_length = 8;
  struct Slot {
    Ref text;
    std::uint64_t packed = 0;
    Py_ssize_t length = 0;
  };
  std::array<Slot, 64> slots_;
};

}  // namespace marks
