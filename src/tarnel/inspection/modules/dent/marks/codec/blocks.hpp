// Sixteen bytes of text classified at once, for the passes of the reader, the writer and the scan
// over text: one bit per byte, the first byte's in bit 0. A marks file's runs of indentation and
// its strings mostly fit in one block, so a scan takes one step and one predictable branch
// instead of one per byte. SSE2 where the target has it (every x86-64); elsewhere two eight-byte
// words, each byte tested on its own. May use: nothing but the standard library and the SSE2
// intrinsics.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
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

#if defined(__SSE2__)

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

inline StringBits string_bits(const unsigned char *at) {
  __m128i bytes = load(at);
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
  return {bits(_mm_or_si128(_mm_or_si128(equal(bytes, '"'), equal(bytes, '\\')), control)), bits(bytes)};
}

#else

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

template <class Classify>
unsigned classified(const unsigned char *at, Classify &&classify) {
  std::uint64_t low;
  std::uint64_t high;
  std::memcpy(&low, at, 8);
  std::memcpy(&high, at + 8, 8);
  if constexpr (std::endian::native == std::endian::big) {
    low = __builtin_bswap64(low);
    high = __builtin_bswap64(high);
  }
  return gather(classify(low)) | gather(classify(high)) << 8;
}

// ' ', '\t', '\n' and '\r'.
inline unsigned spaces(const unsigned char *at) {
  return classified(at, [](std::uint64_t word) {
    return equal(word, ' ') | equal(word, '\n') | equal(word, '\r') | equal(word, '\t');
  });
}

inline StringBits string_bits(const unsigned char *at) {
  return {
      classified(at,
                 [](std::uint64_t word) { return equal(word, '"') | equal(word, '\\') | below(word, 0x20); }),
      classified(at, [](std::uint64_t word) { return word & repeated(0x80); })};
}

#endif

}  // namespace marks::blocks
