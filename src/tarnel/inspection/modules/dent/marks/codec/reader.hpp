// The JSON reader: exactly the values `json.loads` builds, for the texts its scanner accepts, and
// the streaming interface (an object's members one by one, skipping a value) that schema-aware
// reads are built on.
// May use: the C API, only to build and read objects and to pause the cyclic collector while it
// builds them; the codec's byte blocks, key cache and strs of UTF-8. Knows nothing of the store,
// pathlib or the module namespace; whether the host's json is the standard one is decided by
// host/json.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/blocks.hpp"
#include "codec/key_cache.hpp"
#include "codec/utf8.hpp"
#include "ref.hpp"

namespace marks {

// The objects json.loads hands out for NaN, Infinity and -Infinity, and the most containers its
// scanner nests from where it is called now (see host/json); a text nesting deeper is left to it.
struct Constants {
  Ref nan;
  Ref infinity;
  Ref negative_infinity;
  int deepest;
};

// The values `json.loads` builds from a text, for texts its scanner accepts; anything else is
// rejected and left to json.loads itself, which then raises or decides. The text is a str's
// code units, or (`is_utf8`) the UTF-8 bytes of the text, whose strings are then decoded
// strictly: an invalid byte anywhere is rejected, in a string by the decoder and elsewhere as
// no JSON.
//
// Inside the parser, and only there, an empty Ref with no error set is a rejected text: the hot
// loop keeps one pointer per value. Everything the parser hands out of the codec is a
// std::optional (`value`, parse_exactly), so the convention stops here.
template <class Char, bool is_utf8 = false>
class Parser {
 public:
  Parser(PyObject *text, const Char *characters, Py_ssize_t length, const Constants &constants)
      : Parser(text, characters, length, constants, own_keys_) {}
  // A parser whose keys are shared with those of `keys`, which other texts of one json.loads
  // call made or will make (the bytes of one file read in parts).
  Parser(PyObject *text, const Char *characters, Py_ssize_t length, const Constants &constants,
         KeyCache &keys)
      : text_(text),
        at_(characters),
        begin_(characters),
        end_(characters + length),
        constants_(constants),
        keys_(keys),
        deepest_(std::min(constants.deepest, max_depth)) {}
  Parser(const Parser &) = delete;
  Parser &operator=(const Parser &) = delete;

  // The value of the whole text; an empty Ref, with no error set, when the text is left to
  // json.loads.
  Ref parse() {
    skip_space();
    Ref value = parse_value(0);
    if (!value) {
      return value;
    }
    skip_space();
    return at_ == end_ ? std::move(value) : Ref();
  }

  // The streaming interface that schema-aware reads are built on. Each step says whether the text
  // was taken as json.loads takes it; a text not taken is left whole to json.loads. `depth`
  // counts the containers open around what is read, as the nesting limit counts them.

  // Past any whitespace: whether the next character is `character`.
  bool next_is(char character) {
    skip_space();
    return at_ != end_ && *at_ == static_cast<Char>(character);
  }
  // Past any whitespace: whether the whole text is read.
  bool at_end() {
    skip_space();
    return at_ == end_;
  }
  // Reads the object that starts here, calling `member(key)` at each member's value; `member`
  // reads or skips the value and says whether it was taken. A key that comes again in the same
  // object may be a new str equal to the first: one who keeps keys keeps the first, as a dict
  // does.
  template <class Member>
  bool object_members(int depth, Member &&member) {
    return read_members<false>(depth, member);
  }
  // The same, of UTF-8 bytes, calling `member(text, key)` with the key as its bytes where it is
  // plain (no escape; strict UTF-8, so that equal keys have equal bytes) and `key` nullptr, else
  // with the str json.loads makes of it. No str is made of a plain key.
  template <class Member>
  bool object_members_by_text(int depth, Member &&member)
    requires is_utf8
  {
    return read_members<true>(depth, member);
  }
  // Reads the array that starts here, calling `item()` at each item, which reads or skips it.
  template <class Item>
  bool array_items(int depth, Item &&item) {
    return bool(parse_members(depth, ']', none(), item));
  }
  // The value here as json.loads builds it; nothing when the text is not taken.
  std::optional<Ref> value(int depth) {
    Ref parsed = parse_value(depth);
    return parsed ? std::optional<Ref>(std::move(parsed)) : std::nullopt;
  }
  // Past the value here, without making it where making it cannot fail.
  bool skip(int depth) { return skip_value(depth); }
  // Where the reading is, to read the text again from there: the keys read again are the ones
  // read before, as the keys of one text are shared.
  const Char *position() const { return at_; }
  void rewind(const Char *position) { at_ = position; }

 private:
  // The reader's own bound, the deepest any read goes without looking at the recursion limit.
  static constexpr int max_depth = 512;

  [[gnu::always_inline]] static bool is_space(Char character) {
    return character <= ' ' &&
           (character == ' ' || character == '\n' || character == '\r' || character == '\t');
  }

  [[gnu::always_inline]] void skip_space() {
    if (at_ != end_ && is_space(*at_)) {
      skip_space_run();
    }
  }

  void skip_space_run() {
    // One space, as the writer writes after each colon, is passed without a block.
    if (*at_ == ' ' && end_ - at_ >= 2 && at_[1] > ' ') {
      ++at_;
      return;
    }
    if constexpr (sizeof(Char) == 1) {
      while (end_ - at_ >= blocks::size) {
        int spaces = std::countr_zero(~blocks::spaces(at_));
        at_ += spaces;
        if (spaces < blocks::size) {
          return;
        }
      }
    }
    while (at_ != end_ && is_space(*at_)) {
      ++at_;
    }
  }

  // Past the characters of a string up to its first '"', '\\' or control character; whether one
  // of the characters passed is past ASCII.
  bool skip_plain_characters() {
    bool non_ascii = false;
    if constexpr (sizeof(Char) == 1) {
      while (end_ - at_ >= blocks::size) {
        blocks::StringBits bits = blocks::string_bits(at_);
        if (bits.stops != 0) {
          int plain = std::countr_zero(bits.stops);
          at_ += plain;
          return non_ascii || (bits.non_ascii & ((1u << plain) - 1)) != 0;
        }
        non_ascii = non_ascii || bits.non_ascii != 0;
        at_ += blocks::size;
      }
    }
    for (; at_ != end_ && *at_ != '"' && *at_ != '\\' && *at_ >= 0x20; ++at_) {
      non_ascii = non_ascii || *at_ >= 0x80;
    }
    return non_ascii;
  }

  // Past `word` where the text goes on with it.
  template <std::size_t size>
  bool literal(const char (&word)[size]) {
    constexpr std::ptrdiff_t length = size - 1;
    if (end_ - at_ < length ||
        !std::equal(word, word + length, at_, [](char letter, Char unit) { return unit == Char(letter); })) {
      return false;
    }
    at_ += length;
    return true;
  }

  Ref parse_value(int depth) {
    if (at_ == end_) {
      return Ref();
    }
    switch (*at_) {
      case '"': return parse_string(0);
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case 'n': return literal("null") ? none() : Ref();
      case 't': return literal("true") ? boolean(true) : Ref();
      case 'f': return literal("false") ? boolean(false) : Ref();
      case 'N': return literal("NaN") ? constants_.nan.copy() : Ref();
      case 'I': return literal("Infinity") ? constants_.infinity.copy() : Ref();
      case '-':
        if (literal("-Infinity")) {
          return constants_.negative_infinity.copy();
        }
        return parse_number();
      default: return parse_number();
    }
  }

  // Parses `open member (, member)* close` into `container`; `member()` parses one member and
  // says whether the text was taken.
  template <class Member>
  Ref parse_members(int depth, Char close, Ref container, Member &&member) {
    if (depth > deepest_) {
      return Ref();
    }
    ++at_;
    skip_space();
    if (at_ != end_ && *at_ == close) {
      ++at_;
      return container;
    }
    for (;;) {
      if (!member()) {
        return Ref();
      }
      skip_space();
      if (at_ != end_ && *at_ == close) {
        ++at_;
        return container;
      }
      if (at_ == end_ || *at_ != ',') {
        return Ref();
      }
      ++at_;
      skip_space();
    }
  }

  // The text between the values of an object: from its '{' or the end of a value up to the next
  // value, or to the end of its '}'.
  struct Gap {
    static constexpr std::size_t max_length = 2 * blocks::size;  // two blocks
    std::array<Char, max_length> units;
    std::size_t length = 0;

    // Keeps the text from `start` to `end`; false where it is too long to keep.
    bool keep(const Char *start, const Char *end) {
      if (end - start > static_cast<std::ptrdiff_t>(max_length)) {
        return false;
      }
      length = static_cast<std::size_t>(end - start);
      std::fill(std::copy(start, end, units.begin()), units.end(), Char(0));  // blocks read them all
      return true;
    }
    // Whether the text at `at` (which goes on to `end`) starts with the kept text.
    bool starts(const Char *at, const Char *end) const {
      if (end - at < static_cast<std::ptrdiff_t>(length)) {
        return false;
      }
      if constexpr (sizeof(Char) == 1) {
        // Two blocks without a branch on the length, where the text holds them.
        if (end - at >= static_cast<std::ptrdiff_t>(max_length)) {
          std::size_t first = std::min<std::size_t>(length, blocks::size);
          return blocks::same_start(at, units.data(), first) &
                 blocks::same_start(at + blocks::size, units.data() + blocks::size, length - first);
        }
        return blocks::same(at, units.data(), length);
      }
      return std::equal(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(length), at);
    }
  };

  // The text of the last object read whole at one depth, with its members' keys: the objects of a
  // marks file at one depth are written alike ("x", "y", "r" with the same indentation), so the
  // next one is mostly the same text between its values. Kept only where each key is the one the
  // key cache hands out for its text in every object.
  struct Layout {
    static constexpr std::size_t max_members = 6;
    std::array<Gap, max_members> before;  // before each member's value: its key and the colon
    std::array<Ref, max_members> keys;
    Gap closing;
    std::size_t members = 0;
    bool is_whole = false;
  };
  // Layouts are kept for texts of one-byte units, the bytes of a marks file; a str of wider ones
  // is read only where the file is not read directly, and keeps the parser's stack small.
  static constexpr int layout_depths = sizeof(Char) == 1 ? 8 : 0;

  // Reads the object that starts here (see object_members): as the last one of its depth was
  // written where its text between the values is the same, else member by member, from the '{'
  // or from the end of the last value taken; an object read whole from its '{' is kept as its
  // depth's layout.
  template <bool by_text, class Member>
  bool read_members(int depth, Member &&member) {
    if (depth > deepest_) {
      return false;
    }
    std::size_t object = keys_.open_object();
    // Keys handed out as bytes are no layout's.
    Layout *layout = !by_text && depth < layout_depths ? &layouts_[depth] : nullptr;
    std::size_t taken = 0;
    if constexpr (!by_text) {
      if (layout != nullptr && layout->is_whole) {
        for (; taken < layout->members && layout->before[taken].starts(at_, end_); ++taken) {
          at_ += layout->before[taken].length;
          if (!member(layout->keys[taken].get())) {
            return false;
          }
        }
        if (taken == layout->members && layout->closing.starts(at_, end_)) {
          at_ += layout->closing.length;
          return true;
        }
      }
    }
    bool keeping = layout != nullptr && taken == 0;
    if (keeping) {
      layout->is_whole = false;
      layout->members = 0;
    }
    const Char *gap_start = at_;
    bool at_value_end = taken != 0;
    if (!at_value_end) {
      ++at_;
      skip_space();
      if (at_ != end_ && *at_ == '}') {
        ++at_;
        return true;
      }
    }
    for (;;) {
      if (at_value_end) {
        skip_space();
        if (at_ != end_ && *at_ == '}') {
          ++at_;
          if (keeping && layout->members != 0) {
            layout->is_whole = layout->closing.keep(gap_start, at_);
          }
          return true;
        }
        if (at_ == end_ || *at_ != ',') {
          return false;
        }
        ++at_;
        skip_space();
      }
      if (at_ == end_ || *at_ != '"') {
        return false;
      }
      std::string_view text;
      Ref key;
      if constexpr (by_text) {
        if (!plain_key_text(text) && !(key = parse_string(object))) {
          return false;
        }
      } else {
        key = parse_string(object);
        if (!key) {
          return false;
        }
      }
      skip_space();
      if (at_ == end_ || *at_ != ':') {
        return false;
      }
      ++at_;
      skip_space();
      if (keeping) {
        std::size_t index = layout->members;
        keeping = index < Layout::max_members && KeyCache::is_shared_in_every_object(key.get()) &&
                  layout->before[index].keep(gap_start, at_);
        if (keeping) {
          layout->keys[index] = key.copy();
          layout->members = index + 1;
        }
      }
      bool member_taken;
      if constexpr (by_text) {
        member_taken = member(text, key.get());
      } else {
        member_taken = member(key.get());
      }
      if (!member_taken) {
        return false;
      }
      gap_start = at_;
      at_value_end = true;
    }
  }

  Ref parse_object(int depth) {
    Ref object = new_dict();
    PyObject *members = object.get();
    bool taken = read_members<false>(depth, [&](PyObject *key) {
      Ref value = parse_value(depth);
      if (!value) {
        return false;
      }
      check(PyDict_SetItem(members, key, value.get()));
      return true;
    });
    return taken ? std::move(object) : Ref();
  }

  // Whether a value that parse_value takes is here, read past without making it where making it
  // cannot fail.
  bool skip_value(int depth) {
    if (at_ == end_) {
      return false;
    }
    switch (*at_) {
      case '{':
        return read_members<false>(depth + 1, [&](PyObject *) { return skip_inner_value(depth + 1); });
      case '[':
        return bool(parse_members(depth + 1, ']', none(), [&] { return skip_inner_value(depth + 1); }));
      case '-': return literal("-Infinity") || skip_number();
      default: return is_digit(*at_) ? skip_number() : bool(parse_value(depth));
    }
  }

  // Past a member's or an item's value: a short number, as most of a marks file's values are,
  // without a call of skip_value.
  [[gnu::always_inline]] bool skip_inner_value(int depth) {
    if constexpr (sizeof(Char) == 1 && std::endian::native == std::endian::little) {
      if (ShortNumber number; at_ != end_ && (is_digit(*at_) || *at_ == '-') && scan_short_number(number)) {
        at_ = number.end;
        return true;
      }
    }
    return skip_value(depth);
  }

  Ref parse_array(int depth) {
    Ref array = new_list();
    PyObject *items = array.get();
    return parse_members(depth, ']', std::move(array), [&] {
      Ref value = parse_value(depth);
      if (!value) {
        return false;
      }
      append(items, value.get());
      return true;
    });
  }

  static int hex_digit(Char character) {
    if (character >= '0' && character <= '9') return static_cast<int>(character - '0');
    if (character >= 'a' && character <= 'f') return static_cast<int>(character - 'a' + 10);
    if (character >= 'A' && character <= 'F') return static_cast<int>(character - 'A' + 10);
    return -1;
  }

  // Four hex digits at `at`, or -1.
  long hex_quad(const Char *at) const {
    if (end_ - at < 4) {
      return -1;
    }
    long value = 0;
    for (int index = 0; index < 4; ++index) {
      int digit = hex_digit(at[index]);
      if (digit < 0) {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // The character a one-letter escape stands for, or 0 when the letter is not one.
  static Py_UCS4 unescape(Char letter) {
    switch (letter) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return 0;
    }
  }

  // The str of the escape-free characters from `start` to `end`; `non_ascii`: whether one of
  // them is past ASCII. Of UTF-8 bytes, nothing where they are no strict UTF-8.
  Ref substring(const Char *start, const Char *end, bool non_ascii) {
    if constexpr (is_utf8) {
      return non_ascii ? Utf8Text::make(start, end) : ascii_text(start, end - start);
    } else {
      return Ref::steal(PyUnicode_Substring(text_, start - begin_, end - begin_));
    }
  }

  // Past the key that starts here, its bytes in `text`, where it is plain strict UTF-8 with no
  // escape; else false, with the reading still at its '"'.
  bool plain_key_text(std::string_view &text) {
    const Char *opening = at_;
    const Char *start = ++at_;
    bool non_ascii = skip_plain_characters();
    if (at_ == end_ || *at_ != '"' || (non_ascii && !utf8::is_valid(start, at_))) {
      at_ = opening;
      return false;
    }
    text = {reinterpret_cast<const char *>(start), static_cast<std::size_t>(at_ - start)};
    ++at_;
    return true;
  }

  // A string value, or (`object` not 0) a key of that object.
  Ref parse_string(std::size_t object) {
    bool is_key = object != 0;
    const Char *start = ++at_;
    bool non_ascii = skip_plain_characters();
    if (at_ == end_ || *at_ < 0x20) {
      return Ref();
    }
    if (*at_ == '"') {
      const Char *end = at_++;
      if (!is_key) {
        return substring(start, end, non_ascii);
      }
      // Of UTF-8, only ASCII keys are looked up by their bytes: those are then their characters.
      if (is_utf8 && non_ascii) {
        return keys_.share(substring(start, end, non_ascii), object);
      }
      return keys_.get(start, end - start, end_, object, [&] { return substring(start, end, non_ascii); });
    }
    // Escapes are rare in a marks file; with UTF-8 bytes they are taken in ASCII strings only.
    if (is_utf8 && non_ascii) {
      return Ref();
    }
    std::vector<Py_UCS4> characters(start, at_);
    while (at_ != end_ && *at_ != '"') {
      Char character = *at_++;
      if (character < 0x20 || (is_utf8 && character >= 0x80)) {
        return Ref();
      }
      if (character != '\\') {
        characters.push_back(character);
        continue;
      }
      if (at_ == end_) {
        return Ref();
      }
      Char letter = *at_++;
      if (Py_UCS4 unescaped = unescape(letter); unescaped != 0) {
        characters.push_back(unescaped);
        continue;
      }
      if (letter != 'u') {
        return Ref();
      }
      long unit = hex_quad(at_);
      if (unit < 0) {
        return Ref();
      }
      at_ += 4;
      if (unit >= 0xd800 && unit <= 0xdbff && end_ - at_ >= 6 && at_[0] == '\\' && at_[1] == 'u') {
        long low = hex_quad(at_ + 2);
        if (low >= 0xdc00 && low <= 0xdfff) {
          unit = 0x10000 + (((unit - 0xd800) << 10) | (low - 0xdc00));
          at_ += 6;
        }
      }
      characters.push_back(static_cast<Py_UCS4>(unit));
    }
    if (at_ == end_) {
      return Ref();
    }
    ++at_;
    Ref unescaped = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, characters.data(),
                                                         static_cast<Py_ssize_t>(characters.size())));
    return is_key ? keys_.share(std::move(unescaped), object) : std::move(unescaped);
  }

  static bool is_digit(Char character) { return character >= '0' && character <= '9'; }

  static constexpr std::uint64_t scales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  // The powers of ten a double holds exactly.
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  // Where one number's parts end in the text, and the value of its digits while they are few.
  struct NumberText {
    const Char *start;
    bool negative;
    const Char *integer_end;
    const Char *fraction_end;
    bool has_exponent;
    std::uint64_t digit_value = 0;  // of the integer and fraction digits; wraps past 19 of them
    Py_ssize_t digit_count = 0;
  };

  // The value of the first `count` (1 to 8) characters of `word`, all digits: three multiplies
  // add adjacent digits, then pairs, then quadruples.
  static std::uint64_t digits_value(std::uint64_t word, int count) {
    std::uint64_t value = (word & blocks::repeated(0x0f)) << (8 * (8 - count));
    value = (value * 10 + (value >> 8)) & 0x00ff00ff00ff00ffu;
    value = (value * 100 + (value >> 16)) & 0x0000ffff0000ffffu;
    return (value * 10000 + (value >> 32)) & 0xffffffffu;
  }

  // Past a run of digits, taking them into `number`'s digit value.
  void scan_digits(NumberText &number) {
    if (end_ - at_ >= 2 && is_digit(at_[0]) && !is_digit(at_[1])) {
      // One digit, as the decimals of a mark's coordinates are: no eight-digit steps.
      number.digit_value = number.digit_value * 10 + static_cast<std::uint64_t>(*at_++ - '0');
      ++number.digit_count;
      return;
    }
    if constexpr (sizeof(Char) == 1 && std::endian::native == std::endian::little) {
      // Eight at a time, without a branch per digit.
      std::uint64_t word;
      while (end_ - at_ >= 8) {
        std::memcpy(&word, at_, 8);
        int count = blocks::leading_digits(word);
        if (count == 0) {
          return;
        }
        number.digit_value = number.digit_value * scales[count] + digits_value(word, count);
        number.digit_count += count;
        at_ += count;
        if (count < 8) {
          return;
        }
      }
    }
    for (; at_ != end_ && is_digit(*at_); ++at_) {
      number.digit_value = number.digit_value * 10 + static_cast<std::uint64_t>(*at_ - '0');
      ++number.digit_count;
    }
  }

  // Scans one number and leaves at_ past it; false when no number is here.
  bool scan_number(NumberText &number) {
    number.start = at_;
    number.negative = at_ != end_ && *at_ == '-';
    if (number.negative) {
      ++at_;
    }
    if (at_ == end_ || !is_digit(*at_)) {
      return false;
    }
    if (*at_ == '0') {
      ++at_;
      ++number.digit_count;
    } else {
      scan_digits(number);
    }
    number.integer_end = at_;
    number.fraction_end = at_;
    if (end_ - at_ >= 2 && *at_ == '.' && is_digit(at_[1])) {
      ++at_;
      scan_digits(number);
      number.fraction_end = at_;
    }
    number.has_exponent = at_ != end_ && (*at_ == 'e' || *at_ == 'E');
    if (number.has_exponent) {
      const Char *exponent = at_ + 1;
      if (exponent != end_ && (*exponent == '+' || *exponent == '-')) {
        ++exponent;
      }
      if (exponent == end_ || !is_digit(*exponent)) {
        return false;
      }
      while (exponent != end_ && is_digit(*exponent)) {
        ++exponent;
      }
      at_ = exponent;
    }
    return true;
  }

  bool is_integer(const NumberText &number) const {
    return !number.has_exponent && number.fraction_end == number.integer_end;
  }

  [[gnu::always_inline]] Ref parse_number() {
    if constexpr (sizeof(Char) == 1 && std::endian::native == std::endian::little) {
      if (Ref value; parse_short_number(value)) {
        return value;
      }
    }
    NumberText number;
    if (!scan_number(number)) {
      return Ref();
    }
    if (number.has_exponent) {
      return parse_float_text(number.start);  // exponents are rare in a marks file
    }
    if (is_integer(number)) {
      return parse_integer(number);
    }
    return parse_decimal(number);
  }

  // A number of at most seven integer and seven fraction digits and no exponent, as a mark's
  // coordinates are, read in two words: its end and its value as digits over a power of ten.
  struct ShortNumber {
    const Char *end;
    std::uint64_t digits;
    int fraction_count;  // 0 for an integer
  };

  // The short number here; false for any other text, which the general scan reads.
  bool scan_short_number(ShortNumber &number) const {
    const Char *at = at_ + (*at_ == '-');
    if (end_ - at < 16) {
      return false;
    }
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    int count = blocks::leading_digits(word);
    if (count == 0 || count == 8 || (count > 1 && *at == '0')) {
      return false;
    }
    number.digits = digits_value(word, count);
    number.end = at + count;
    number.fraction_count = 0;
    if (*number.end == '.' && is_digit(number.end[1]) && !is_digit(number.end[2])) {
      // One decimal, as the writer rounds a mark's coordinates: no word of them.
      number.digits = number.digits * 10 + static_cast<std::uint64_t>(number.end[1] - '0');
      number.fraction_count = 1;
      number.end += 2;
    } else if (*number.end == '.') {
      std::uint64_t fraction_word;
      std::memcpy(&fraction_word, number.end + 1, 8);
      number.fraction_count = blocks::leading_digits(fraction_word);
      if (number.fraction_count == 0 || number.fraction_count == 8) {
        return false;
      }
      number.digits =
          number.digits * scales[number.fraction_count] + digits_value(fraction_word, number.fraction_count);
      number.end += 1 + number.fraction_count;
    }
    return *number.end != 'e' && *number.end != 'E';
  }

  bool parse_short_number(Ref &value) {
    ShortNumber number;
    if (!scan_short_number(number)) {
      return false;
    }
    bool negative = *at_ == '-';
    at_ = number.end;
    if (number.fraction_count == 0) {
      auto integer = static_cast<long long>(number.digits);
      value = Ref::steal(PyLong_FromLongLong(negative ? -integer : integer));
      return true;
    }
    // Below 10^14 over at most 10^7: exact operands, one correctly rounded division.
    double decimal = static_cast<double>(number.digits) / powers[number.fraction_count];
    value = Ref::steal(PyFloat_FromDouble(negative ? -decimal : decimal));
    return true;
  }

  // Only a long integer can fail to convert (past the host's digit limit), so only that is made.
  bool skip_number() {
    if constexpr (sizeof(Char) == 1 && std::endian::native == std::endian::little) {
      if (ShortNumber short_number; scan_short_number(short_number)) {
        at_ = short_number.end;
        return true;
      }
    }
    NumberText number;
    if (!scan_number(number)) {
      return false;
    }
    return !is_integer(number) || number.digit_count <= 18 || bool(parse_integer(number));
  }

  Ref parse_integer(const NumberText &number) {
    if (number.digit_count <= 18) {
      auto value = static_cast<long long>(number.digit_value);
      return Ref::steal(PyLong_FromLongLong(number.negative ? -value : value));
    }
    std::string ascii(number.start, at_);
    PyObject *value = PyLong_FromString(ascii.c_str(), nullptr, 10);
    if (value == nullptr) {
      PyErr_Clear();  // past the digit limit: json.loads raises the host's error
      return Ref();
    }
    return Ref::steal(value);
  }

  // m / 10^k is exact for m < 2^53 and k <= 22: one correctly rounded division, the result
  // strtod gives.
  Ref parse_decimal(const NumberText &number) {
    Py_ssize_t fraction_digits = number.fraction_end - number.integer_end - 1;
    if (number.digit_count > 15 || fraction_digits > 22) {
      return parse_float_text(number.start);
    }
    double value = static_cast<double>(number.digit_value) / powers[fraction_digits];
    return Ref::steal(PyFloat_FromDouble(number.negative ? -value : value));
  }

  // The float of the number text from `start` to at_.
  Ref parse_float_text(const Char *start) {
    std::string ascii(start, at_);
    double value = PyOS_string_to_double(ascii.c_str(), nullptr, nullptr);
    if (value == -1.0 && PyErr_Occurred()) {
      throw PyError{};
    }
    return Ref::steal(PyFloat_FromDouble(value));
  }

  PyObject *text_;
  const Char *at_;
  const Char *begin_;
  const Char *end_;
  const Constants &constants_;
  KeyCache own_keys_;
  KeyCache &keys_;
  int deepest_;
  std::array<Layout, layout_depths> layouts_;
};

// Runs `parse`, which builds new containers of fresh values only and runs no Python code: no
// cycle can form, so the collector waits, and no code can see that it does.
template <class Parse>
Ref parse_paused(Parse &&parse) {
  CollectorPause paused;
  return with_python_errors(parse);
}

// A parser of the UTF-8 bytes of a bytes object.
inline Parser<Py_UCS1, true> utf8_parser(PyObject *content, const Constants &constants) {
  return Parser<Py_UCS1, true>(nullptr, reinterpret_cast<const Py_UCS1 *>(PyBytes_AS_STRING(content)),
                               PyBytes_GET_SIZE(content), constants);
}

// What json.loads(text) returns for a str, or for the UTF-8 bytes of one, when the text is one the
// parser takes exactly; nothing for any other text, which json.loads then parses or refuses. The
// keys of the bytes are shared with those `keys` holds: parts of one text parsed in turn with one
// `keys` share their keys as the one json.loads of the whole text does.
std::optional<Ref> parse_exactly(PyObject *text, const Constants &constants, KeyCache &keys);
std::optional<Ref> parse_utf8_exactly(PyObject *content, const Constants &constants, KeyCache &keys);
// The same for the value whose text is the bytes [begin, end) of `content`.
std::optional<Ref> parse_utf8_span_exactly(PyObject *content, std::size_t begin, std::size_t end,
                                           const Constants &constants, KeyCache &keys);

}  // namespace marks
