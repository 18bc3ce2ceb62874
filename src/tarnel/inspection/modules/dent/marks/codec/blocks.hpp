// Sixteen bytes of text classified or compared at once, for the passes of the reader, the writer
// and the scan over text: one bit per byte, the first byte's in bit 0. A marks file's runs of
// indentation, its lines and its strings mostly fit in one block, so a scan takes one step and
// one predictable branch instead of one per byte. SSE2 where the target has it (every x86-64);
// elsewhere two eight-byte words, each byte tested on its own (MARKS_PORTABLE_BLOCKS builds these
// on any target, for the tests of that path). May use: nothing but the standard library and the
// SSE2 intrinsics.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(MARKS_PORTABLE_BLOCKS)
#define MARKS_WIDE_BLOCKS 1
#include <emmintrin.h>
#endif

namespace marks::blocks {

inline constexpr std::ptrdiff_t size = 16;

// `byte` in each of the eight bytes of a word.
constexpr std::uint64_t repeated(unsigned char byte) { return 0x0101010101010101u * byte; }

struct StringBits {
  unsigned stops;      // '"', '\\' and the control characters below 0x20
  unsigned non_ascii;  // 0x80 and above
};

// The same bits a word at a time, each byte tested on its own: on any target.
namespace portable {

// The high bit of each byte of `word` that is below `limit` (at most 0x80).
constexpr std::uint64_t below(std::uint64_t word, unsigned char limit) {
  return ~(((word & repeated(0x7f)) + repeated(0x80 - limit)) | word) & repeated(0x80);
}
constexpr std::uint64_t equal(std::uint64_t word, char byte) {
  return below(word ^ repeated(static_cast<unsigned char>(byte)), 1);
}

// The high bits of the eight bytes as the eight low bits.
constexpr unsigned gather(std::uint64_t high_bits) {
  return static_cast<unsigned>((high_bits * 0x0002040810204081u) >> 56);
}

// The eight bytes at `at`, the first in the lowest byte.
inline std::uint64_t word_at(const unsigned char *at) {
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

template <class Classify>
unsigned classified(const unsigned char *at, Classify &&classify) {
  return gather(classify(word_at(at))) | gather(classify(word_at(at + 8))) << 8;
}

// ' ', '\t', '\n' and '\r'.
inline unsigned spaces(const unsigned char *at) {
  return classified(at, [](std::uint64_t word) {
    return equal(word, ' ') | equal(word, '\n') | equal(word, '\r') | equal(word, '\t');
  });
}

// The high bit of each byte of `word` that is a digit, '0' to '9'. Each byte is tested on its own:
// no carry crosses bytes.
constexpr std::uint64_t digit_bytes(std::uint64_t word) {
  std::uint64_t low = word & repeated(0x7f);
  return (low + repeated(0x80 - '0')) & ~(low + repeated(0x80 - '9' - 1)) & ~word & repeated(0x80);
}

// '0' to '9'.
inline unsigned digits(const unsigned char *at) { return classified(at, digit_bytes); }

inline StringBits string_bits(const unsigned char *at) {
  return {
      classified(at,
                 [](std::uint64_t word) { return equal(word, '"') | equal(word, '\\') | below(word, 0x20); }),
      classified(at, [](std::uint64_t word) { return word & repeated(0x80); })};
}

// Whether the `count` bytes at `at` and at `other` are the same: a word at a time, the last word
// overlapping the one before.
inline bool same(const unsigned char *at, const unsigned char *other, std::size_t count) {
  if (count < 8) {
    return std::memcmp(at, other, count) == 0;
  }
  for (std::size_t done = 0; done + 8 < count; done += 8) {
    if (word_at(at + done) != word_at(other + done)) {
      return false;
    }
  }
  return word_at(at + count - 8) == word_at(other + count - 8);
}

// The low `count` bytes of a word (`count` at most 8) as ones.
constexpr std::uint64_t low_bytes(std::size_t count) {
  return count >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * count)) - 1;
}

// Whether the first `count` (at most 16) of the 16 bytes at `at` and at `other` are the same,
// without a branch on `count`.
inline bool same_start(const unsigned char *at, const unsigned char *other, std::size_t count) {
  std::uint64_t first = (word_at(at) ^ word_at(other)) & low_bytes(count);
  std::uint64_t second =
      (word_at(at + 8) ^ word_at(other + 8)) & low_bytes(count - std::min<std::size_t>(count, 8));
  return (first | second) == 0;
}

}  // namespace portable

// How many of the eight characters of `word` (the first in its lowest byte) are digits before
// the first that is not one.
constexpr int leading_digits(std::uint64_t word) {
  return std::countr_zero(~portable::digit_bytes(word) & repeated(0x80)) / 8;
}

#ifdef MARKS_WIDE_BLOCKS

// Sixteen bytes at once in SSE2's lanes.
namespace wide {

inline __m128i load(const unsigned char *at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}
inline unsigned bits(__m128i lanes) { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }
inline __m128i equal(__m128i bytes, char byte) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte)); }

// ' ', '\t', '\n' and '\r'.
inline unsigned spaces(const unsigned char *at) {
  __m128i bytes = load(at);
  return bits(_mm_or_si128(_mm_or_si128(equal(bytes, ' '), equal(bytes, '\n')),
                           _mm_or_si128(equal(bytes, '\r'), equal(bytes, '\t'))));
}

// '0' to '9': the bytes that lie at most 9 above '0'.
inline unsigned digits(const unsigned char *at) {
  __m128i above_zero = _mm_sub_epi8(load(at), _mm_set1_epi8('0'));
  return bits(_mm_cmpeq_epi8(_mm_min_epu8(above_zero, _mm_set1_epi8(9)), above_zero));
}

inline StringBits string_bits(const unsigned char *at) {
  __m128i bytes = load(at);
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
  return {bits(_mm_or_si128(_mm_or_si128(equal(bytes, '"'), equal(bytes, '\\')), control)), bits(bytes)};
}

inline unsigned same_bits(const unsigned char *at, const unsigned char *other) {
  return bits(_mm_cmpeq_epi8(load(at), load(other)));
}

// Whether the `count` bytes at `at` and at `other` are the same, `count` at least 16: up to 32
// as the first block and the last, overlapping, without a branch on `count`; past that a block
// at a time.
inline bool same_blocks(const unsigned char *at, const unsigned char *other, std::size_t count) {
  std::size_t done = 0;
  for (; count - done > 32; done += 16) {
    if (same_bits(at + done, other + done) != 0xffff) {
      return false;
    }
  }
  return (same_bits(at + done, other + done) & same_bits(at + count - 16, other + count - 16)) == 0xffff;
}

// Whether the first `count` (at most 16) of the 16 bytes at `at` and at `other` are the same.
inline bool same_start(const unsigned char *at, const unsigned char *other, std::size_t count) {
  unsigned wanted = (1u << count) - 1;
  return (same_bits(at, other) & wanted) == wanted;
}

// Whether the `count` bytes at `at` and at `other` are the same.
inline bool same(const unsigned char *at, const unsigned char *other, std::size_t count) {
  return count >= 16 ? same_blocks(at, other, count) : portable::same(at, other, count);
}

}  // namespace wide

using wide::digits;
using wide::same;
using wide::same_start;
using wide::spaces;
using wide::string_bits;

#else

using portable::digits;
using portable::same;
using portable::same_start;
using portable::spaces;
using portable::string_bits;

#endif

}  // namespace marks::blocks
