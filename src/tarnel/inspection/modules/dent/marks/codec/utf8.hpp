// Strs made from UTF-8: by the host's strict decoder, and the JSON reader's own in one allocation.
// May use: the C API and the strict UTF-8 rule.
#pragma once

#include <cstring>
#include <string_view>

#include "codec/utf8_sequence.hpp"
#include "ref.hpp"

namespace marks {

// The str the host's strict decoder makes of the UTF-8 `bytes`, as bytes.decode() makes it (and
// raises its error for bytes that are no UTF-8).
inline Ref decoded_by_host(std::string_view bytes) {
  return Ref::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict"));
}

// The str of `length` ASCII bytes at `bytes`, as the host's strict decoder makes it.
inline Ref ascii_text(const unsigned char *bytes, Py_ssize_t length) {
  if (length < 2) {
    // The empty str and those of one character are shared.
    return decoded_by_host({reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(length)});
  }
  Ref made = Ref::steal(PyUnicode_New(length, 0x7f));
  std::memcpy(PyUnicode_1BYTE_DATA(made.get()), bytes, static_cast<std::size_t>(length));
  return made;
}

// The str of the UTF-8 bytes from `start` to `end`, as the host's strict decoder makes it; an
// empty Ref, with no error set, where that decoder raises. The host's decoder widens and shrinks
// its buffer on the way; this one measures the text first and writes it into a str of its final
// size.
class Utf8Text {
 public:
  static Ref make(const unsigned char *start, const unsigned char *end) {
    Py_ssize_t length = 0;
    Py_UCS4 largest = 0;
    if (!measure(start, end, length, largest)) {
      return Ref();
    }
    if (length < 2) {
      // One character: the host's shared str where it has one.
      return decoded_by_host({reinterpret_cast<const char *>(start), static_cast<std::size_t>(end - start)});
    }
    Ref made = Ref::steal(PyUnicode_New(length, largest));
    void *data = PyUnicode_DATA(made.get());
    switch (PyUnicode_KIND(made.get())) {
      case PyUnicode_1BYTE_KIND: write(start, end, static_cast<Py_UCS1 *>(data)); break;
      case PyUnicode_2BYTE_KIND: write(start, end, static_cast<Py_UCS2 *>(data)); break;
      default: write(start, end, static_cast<Py_UCS4 *>(data)); break;
    }
    return made;
  }

 private:
  // The code point of the valid sequence of `size` bytes at `at`.
  static Py_UCS4 code_point(const unsigned char *at, int size) {
    switch (size) {
      case 1: return at[0];
      case 2: return (Py_UCS4{at[0] & 0x1fu} << 6) | (at[1] & 0x3fu);
      case 3: return (Py_UCS4{at[0] & 0x0fu} << 12) | (Py_UCS4{at[1] & 0x3fu} << 6) | (at[2] & 0x3fu);
      default:
        return (Py_UCS4{at[0] & 0x07u} << 18) | (Py_UCS4{at[1] & 0x3fu} << 12) |
               (Py_UCS4{at[2] & 0x3fu} << 6) | (at[3] & 0x3fu);
    }
  }

  // The number of code points and the largest; false where the bytes are no strict UTF-8.
  static bool measure(const unsigned char *at, const unsigned char *end, Py_ssize_t &length,
                      Py_UCS4 &largest) {
    while (at != end) {
      if (*at < 0x80) {
        ++at;
        ++length;
        continue;
      }
      int size = utf8::sequence_size(at, end);
      if (size == 0) {
        return false;
      }
      Py_UCS4 character = code_point(at, size);
      if (character > largest) {
        largest = character;
      }
      at += size;
      ++length;
    }
    return true;
  }

  // Writes the code points of the measured bytes.
  template <class Unit>
  static void write(const unsigned char *at, const unsigned char *end, Unit *out) {
    while (at != end) {
      int size = *at < 0x80 ? 1 : *at < 0xe0 ? 2 : *at < 0xf0 ? 3 : 4;  // measured valid
      *out++ = static_cast<Unit>(code_point(at, size));
      at += size;
    }
  }
};

}  // namespace marks
