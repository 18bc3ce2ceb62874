// The text form the writer writes, that of `json.dumps(value, ensure_ascii=False, indent=2)`: each
// item of a container on a line of its own, indented two spaces a level, items separated by ","
// and keys by ": ", empty containers as "{}" and "[]"; '"', '\\' and the characters below 0x20
// escaped, every other character raw; floats as float's repr; containers nested at most
// `max_depth` deep. The writer writes it, the scan recognises it and the splice of a changed
// member writes into it, all from this one description.
// May use: the C++ library only (the scan is built and tested on its own).
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace marks::form {

// The writer's nesting bound, which is also its cycle check: a value that contains itself
// passes it and is left to json.dumps, as is anything nested deeper.
inline constexpr int max_depth = 200;

inline constexpr char line_break = '\n';
inline constexpr char indent_character = ' ';
inline constexpr std::size_t indent_width = 2;
inline constexpr char item_separator = ',';
inline constexpr std::string_view key_separator = ": ";
inline constexpr std::string_view empty_object = "{}";
inline constexpr std::string_view empty_array = "[]";
inline constexpr std::string_view nan = "NaN";
inline constexpr std::string_view infinity = "Infinity";
inline constexpr std::string_view negative_infinity = "-Infinity";

namespace detail {
// The item separator, the line break and the indentation of the deepest line.
inline constexpr std::array<char, 2 + indent_width * max_depth> lines = [] {
  std::array<char, 2 + indent_width * max_depth> text{};
  text.fill(indent_character);
  text[0] = item_separator;
  text[1] = line_break;
  return text;
}();
static_assert(lines.size() >= 1 + 16, "a short line is copied as 16 bytes");
}  // namespace detail

// The line break and indentation that start an item, or a container's close, `depth` (at most
// `max_depth`) containers deep. The view lies in a text that runs on for 16 bytes past its start
// at least, so that a short line can be copied as one block.
constexpr std::string_view line(int depth) {
  return {detail::lines.data() + 1, 1 + indent_width * static_cast<std::size_t>(depth)};
}

// What goes between an item and the next one `depth` deep: the separator and the next line. The
// view lies in a text that runs on for 16 bytes past its start at least, as a line's does.
constexpr std::string_view item_break(int depth) {
  return {detail::lines.data(), 2 + indent_width * static_cast<std::size_t>(depth)};
}

// Whether the writer writes `character` (a code point) escaped.
constexpr bool is_escaped(unsigned long character) {
  return character < 0x20 || character == '"' || character == '\\';
}

// The escape of a character the writer escapes, made in `buffer`.
inline std::string_view escape_of(unsigned char character, std::array<char, 6> &buffer) {
  switch (character) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      buffer = {'\\', 'u', '0', '0', hex[character >> 4], hex[character & 0xf]};
      return {buffer.data(), buffer.size()};
    }
  }
}

namespace detail {

// The repr of the double nearest to k/10 for |k| < 10^15 is k/10 written with one decimal:
// doubles there lie closer together than 0.05, so no shorter text reads back the same.
inline char *write_tenths(double value, char *out) {
  if (!(std::fabs(value) < 1e14)) {
    return nullptr;
  }
  long long tenths = static_cast<long long>(std::nearbyint(value * 10));
  if (static_cast<double>(tenths) / 10 != value) {
    return nullptr;
  }
  if (tenths < 0 || (tenths == 0 && std::signbit(value))) {
    *out++ = '-';
  }
  unsigned long long magnitude = tenths < 0 ? 0ULL - static_cast<unsigned long long>(tenths) : tenths;
  out = std::to_chars(out, out + 20, magnitude / 10).ptr;
  *out++ = '.';
  *out++ = static_cast<char>('0' + magnitude % 10);
  return out;
}

// float's repr from the shortest digits that read back as the value: fixed when the decimal
// exponent lies in [-4, 16), else with an exponent of at least two digits.
inline char *write_shortest(double value, char *out) {
  std::array<char, 32> scientific;
  auto [end, error] = std::to_chars(scientific.data(), scientific.data() + scientific.size(), value,
                                    std::chars_format::scientific);
  const char *at = scientific.data();
  if (*at == '-') {
    *out++ = *at++;
  }
  // d[.ddd]e(+|-)xx
  std::array<char, 20> digits;
  std::size_t count = 0;
  digits[count++] = *at++;
  if (*at == '.') {
    for (++at; *at != 'e'; ++at) {
      digits[count++] = *at;
    }
  }
  int exponent = 0;
  std::from_chars(at + (at[1] == '+' ? 2 : 1), end, exponent);
  if (exponent < -4 || exponent >= 16) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      out = std::copy(digits.begin() + 1, digits.begin() + count, out);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
      *out++ = '0';
    }
    return std::to_chars(out, out + 3, magnitude).ptr;
  }
  if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -exponent - 1, '0');
    return std::copy(digits.begin(), digits.begin() + count, out);
  }
  std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (count > whole) {
    out = std::copy(digits.begin(), digits.begin() + whole, out);
    *out++ = '.';
    return std::copy(digits.begin() + whole, digits.begin() + count, out);
  }
  out = std::copy(digits.begin(), digits.begin() + count, out);
  out = std::fill_n(out, whole - count, '0');
  *out++ = '.';
  *out++ = '0';
  return out;
}

}  // namespace detail

// The text of a finite float, float's repr, made in `buffer`.
inline std::string_view float_repr(double value, std::array<char, 32> &buffer) {
  char *end = detail::write_tenths(value, buffer.data());
  if (end == nullptr) {
    end = detail::write_shortest(value, buffer.data());
  }
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// Whether whole.fraction, without exponent, is float's repr of the double it reads as, decided
// without reading it: so when it has at most 15 significant digits, no trailing zero but a lone
// one after the point, and its decimal exponent lies in [-4, 16), where repr writes fixed
// digits. Decimals of 15 digits read as distinct doubles, so no other text of as few digits
// reads back as the same double. False also for texts that need the full check.
inline bool is_short_repr(std::string_view whole, std::string_view fraction) {
  if (whole.size() > 16 || (fraction.back() == '0' && fraction.size() != 1)) {
    return false;
  }
  std::size_t first = 0;  // of the significant digits, counted from the whole part's first
  if (whole == "0") {
    std::size_t nonzero = fraction.find_first_not_of('0');
    if (nonzero == std::string_view::npos) {
      return fraction == "0";  // zero, signed or not
    }
    first = 1 + nonzero;
  }
  std::size_t last = fraction == "0" ? whole.find_last_not_of('0') : whole.size() + fraction.size() - 1;
  return first <= 4 && last - first < 15;
}

}  // namespace marks::form
