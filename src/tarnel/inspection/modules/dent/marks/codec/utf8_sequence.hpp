// The strict UTF-8 rule, shared by the reader's decoder and the scan for the writer's output.
// May use: nothing but the standard library.
#pragma once

#include <cstddef>

namespace marks::utf8 {

// The size of the sequence that starts at `at` as a strict UTF-8 decoder accepts it (1 for
// ASCII); 0 where none does or it runs past `end`. The range of the second byte rules out
// overlong forms, surrogates and code points past U+10FFFF.
inline int sequence_size(const unsigned char *at, const unsigned char *end) {
  unsigned char lead = at[0];
  if (lead < 0x80) {
    return 1;
  }
  int size = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead < 0xc2) {
    return 0;
  } else if (lead < 0xe0) {
    size = 2;
  } else if (lead < 0xf0) {
    size = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead <= 0xf4) {
    size = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (end - at < size || at[1] < low || at[1] > high) {
    return 0;
  }
  for (int index = 2; index < size; ++index) {
    if ((at[index] & 0xc0) != 0x80) {
      return 0;
    }
  }
  return size;
}

// Whether the bytes from `at` to `end` are strict UTF-8.
inline bool is_valid(const unsigned char *at, const unsigned char *end) {
  while (at != end) {
    int size = sequence_size(at, end);
    if (size == 0) {
      return false;
    }
    at += size;
  }
  return true;
}

}  // namespace marks::utf8
