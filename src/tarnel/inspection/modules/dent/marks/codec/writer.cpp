// The JSON writer (see writer.hpp). May use: the C API, the codec's text form and byte blocks.
#include "codec/writer.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "codec/blocks.hpp"

namespace marks {

namespace {

// UTF-8 text grown with the raw allocator, so that memory tracing sees it.
class TextBuffer {
 public:
  // `expected`: the size the text will likely reach, its first block where that is more than the
  // smallest.
  explicit TextBuffer(std::size_t expected) : expected_(expected) {}
  TextBuffer(const TextBuffer &) = delete;
  TextBuffer &operator=(const TextBuffer &) = delete;
  ~TextBuffer() { PyMem_RawFree(data_); }

  void append(const char *text, std::size_t count) {
    reserve(count);
    copy(data_ + size_, text, count);
    size_ += count;
  }
  void push(char character) {
    reserve(1);
    data_[size_++] = character;
  }
  // Room for `count` more bytes; returns where they go.
  char *extend(std::size_t count) {
    char *start = room(count);
    size_ += count;
    return start;
  }
  // Room for up to `count` more bytes at the pointer returned; `end_at` then keeps those written.
  char *room(std::size_t count) {
    reserve(count);
    return data_ + size_;
  }
  void end_at(char *end) { size_ = static_cast<std::size_t>(end - data_); }
  std::size_t size() const { return size_; }
  // The bytes written since the text was `start` bytes long.
  std::string_view since(std::size_t start) const { return {data_ + start, size_ - start}; }
  // Hands the bytes over.
  EncodedText release() {
    capacity_ = 0;
    return EncodedText(std::exchange(data_, nullptr), std::exchange(size_, 0));
  }

 private:
  // A text grows by half again, and while it fits in 31 MiB its block stays within that: glibc
  // keeps freed blocks of up to 32 MiB for reuse, but maps a larger one afresh, and so faults in
  // every page of it, on each call (doubling took a 19 MiB marks file to a 33.5 MiB block).
  static constexpr std::size_t reused_block_limit = std::size_t{31} << 20;
  static constexpr std::size_t first_block = 256;

  // Most pieces are a few bytes (keys, numbers, short names): copied in two overlapping words
  // rather than through a call to memcpy.
  static void copy(char *out, const char *in, std::size_t count) {
    if (count >= 8 && count <= 16) {
      copy_ends<std::uint64_t>(out, in, count);
    } else if (count >= 4 && count < 8) {
      copy_ends<std::uint32_t>(out, in, count);
    } else if (count > 16) {
      std::memcpy(out, in, count);
    } else {
      for (std::size_t index = 0; index < count; ++index) {
        out[index] = in[index];
      }
    }
  }
  template <class Word>
  static void copy_ends(char *out, const char *in, std::size_t count) {
    Word first;
    Word last;
    std::memcpy(&first, in, sizeof(Word));
    std::memcpy(&last, in + count - sizeof(Word), sizeof(Word));
    std::memcpy(out, &first, sizeof(Word));
    std::memcpy(out + count - sizeof(Word), &last, sizeof(Word));
  }

  void reserve(std::size_t extra) {
    std::size_t needed = size_ + extra;
    if (needed <= capacity_) {
      return;
    }
    // The first block is small, as a key or a record written alone needs (the allocator hands
    // such a block out of its per-thread cache), or the text's expected size.
    std::size_t wanted = std::max(
        needed, capacity_ == 0 ? std::max(first_block, expected_) : capacity_ + capacity_ / 2 + 4096);
    if (needed <= reused_block_limit) {
      wanted = std::min(wanted, reused_block_limit);
    }
    char *grown = static_cast<char *>(PyMem_RawRealloc(data_, wanted));
    if (grown == nullptr && wanted > needed) {
      // Memory runs out only where the text itself does not fit: json.dumps needs no more.
      wanted = needed;
      grown = static_cast<char *>(PyMem_RawRealloc(data_, wanted));
    }
    if (grown == nullptr) {
      PyErr_NoMemory();
      throw PyError{};
    }
    data_ = grown;
    capacity_ = wanted;
  }

  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t expected_;
};

// The text `json.dumps(value, ensure_ascii=False, indent=2)` makes, for documents of exact
// dicts, lists, strs, ints, floats, bools and None. Anything else is left to json.dumps itself.
class Encoder {
 public:
  // The form's depth bound is the cycle detector: a value that contains itself nests without end,
  // so it always passes the bound and is left to json.dumps, which raises its own "Circular
  // reference detected" (or RecursionError). Checking identities as json.dumps does would only
  // repeat that; a document of plain marks is a few levels deep.
  // `deepest`: the most containers the text may nest (see encode_exactly).
  // `expected_size`: what the text will likely measure (see TextBuffer).
  explicit Encoder(int deepest = form::max_depth, std::size_t expected_size = 0)
      : deepest_(std::min(deepest, form::max_depth)), out_(expected_size) {}
  std::size_t size() const { return out_.size(); }
  // False: the value holds something this encoder does not write exactly. `depth` counts the
  // containers open around the value in the text it goes into.
  bool encode(PyObject *value, int depth) { return write(value, depth); }
  // False: the key is no str this encoder writes exactly.
  bool encode_key(PyObject *key) { return PyUnicode_CheckExact(key) && write_string(key); }
  EncodedText release() { return out_.release(); }

 private:
  // The kinds a marks file holds most of come first: coordinates, marks and records, lists.
  bool write(PyObject *value, int depth) {
    if (PyFloat_CheckExact(value)) {
      return write_float(PyFloat_AS_DOUBLE(value));
    }
    if (PyDict_CheckExact(value)) {
      return write_dict(value, depth + 1);
    }
    if (PyList_CheckExact(value)) {
      return write_list(value, depth + 1);
    }
    if (PyUnicode_CheckExact(value)) {
      return write_string(value);
    }
    if (value == Py_True) {
      out_.append("true", 4);
    } else if (value == Py_False) {
      out_.append("false", 5);
    } else if (value == Py_None) {
      out_.append("null", 4);
    } else if (PyLong_CheckExact(value)) {
      return write_integer(value);
    } else {
      return false;
    }
    return true;
  }

  // An item of a container: a float, which most items are, written without a call.
  bool write_item(PyObject *value, int depth) {
    if (PyFloat_CheckExact(value)) {
      return write_float(PyFloat_AS_DOUBLE(value));
    }
    return write(value, depth);
  }

  // The line that starts the item `index` of a container `depth` deep: after the separator
  // where it is not the first.
  void item_line(Py_ssize_t index, int depth) {
    write_line(index == 0 ? form::line(depth) : form::item_break(depth));
  }

  void newline(int depth) { write_line(form::line(depth)); }

  // A line of the form, whose text runs on for 16 bytes past its start at least.
  void write_line(std::string_view line) {
    if (line.size() <= 16) {
      // One store of the line and what follows it, of which the text keeps the line.
      char *out = out_.room(16);
      std::memcpy(out, line.data(), 16);
      out_.end_at(out + line.size());
      return;
    }
    out_.append(line.data(), line.size());
  }

  void append(std::string_view text) { out_.append(text.data(), text.size()); }

  // A key of a dict and the separator after it, a short key written as before where it is the
  // same object. A key may sit in any slot of the group of four its address picks, so that the few
  // keys a document repeats seldom take turns in one slot: where two did (by where the allocator
  // had put them), every record wrote both afresh, a tenth more for a whole save.
  bool write_key(PyObject *key) {
    std::size_t home =
        (reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9e3779b97f4a7c15u >> (64 - written_key_bits);
    std::size_t slot = home;
    for (std::size_t step = 1; written_keys_[slot] != key && step < written_key_ways; ++step) {
      slot = home ^ step;
    }
    if (written_keys_[slot] == key) {
      // One store of the whole slot, of which the text keeps the key's part.
      char *out = out_.room(written_texts_[slot].size());
      std::memcpy(out, written_texts_[slot].data(), written_texts_[slot].size());
      out_.end_at(out + written_lengths_[slot]);
      return true;
    }
    std::size_t start = out_.size();
    if (!encode_key(key)) {
      return false;
    }
    append(form::key_separator);
    std::string_view text = out_.since(start);
    if (text.size() > written_texts_[home].size()) {
      return true;
    }
    // A free slot of the group, else the key's own.
    slot = home;
    for (std::size_t step = 1; written_keys_[slot] != nullptr && step < written_key_ways; ++step) {
      slot = home ^ step;
    }
    if (written_keys_[slot] != nullptr) {
      slot = home;
    }
    written_keys_[slot] = key;
    written_lengths_[slot] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), written_texts_[slot].begin());
    return true;
  }

  bool write_list(PyObject *list, int depth) {
    if (depth > deepest_) {
      return false;
    }
    Py_ssize_t count = PyList_GET_SIZE(list);
    if (count == 0) {
      append(form::empty_array);
      return true;
    }
    out_.push('[');
    for (Py_ssize_t index = 0; index < count; ++index) {
      item_line(index, depth);
      if (!write_item(PyList_GET_ITEM(list, index), depth)) {
        return false;
      }
    }
    newline(depth - 1);
    out_.push(']');
    return true;
  }

  bool write_dict(PyObject *dict, int depth) {
    if (depth > deepest_) {
      return false;
    }
    if (PyDict_GET_SIZE(dict) == 0) {
      append(form::empty_object);
      return true;
    }
    out_.push('{');
    Py_ssize_t position = 0;
    PyObject *key;
    PyObject *value;
    for (Py_ssize_t index = 0; PyDict_Next(dict, &position, &key, &value); ++index) {
      item_line(index, depth);
      if (!write_key(key)) {
        return false;
      }
      if (!write_item(value, depth)) {
        return false;
      }
    }
    newline(depth - 1);
    out_.push('}');
    return true;
  }

  // A str that is not ASCII is encoded here rather than by PyUnicode_AsUTF8AndSize, which would
  // leave a UTF-8 copy in it (sys.getsizeof counts it) where json.dumps leaves it as it was.
  bool write_string(PyObject *text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) {
      throw PyError{};
    }
#endif
    out_.push('"');
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) {
      write_ascii(static_cast<const char *>(data), length);
    } else {
      bool written = PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND
                         ? write_units(static_cast<const Py_UCS1 *>(data), length)
                     : PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND
                         ? write_units(static_cast<const Py_UCS2 *>(data), length)
                         : write_units(static_cast<const Py_UCS4 *>(data), length);
      if (!written) {
        return false;  // a lone surrogate: json.dumps keeps it, and write_text rejects it
      }
    }
    out_.push('"');
    return true;
  }

  void write_ascii(const char *ascii, Py_ssize_t length) {
    const char *run = ascii;
    const char *end = ascii + length;
    for (const char *at = next_escaped(ascii, end); at != end; at = next_escaped(at, end)) {
      out_.append(run, static_cast<std::size_t>(at - run));
      write_escape(static_cast<unsigned char>(*at));
      run = ++at;
    }
    out_.append(run, static_cast<std::size_t>(end - run));
  }

  // The UTF-8 of `length` code points, escaped as json.dumps escapes them; false at a surrogate.
  template <class Unit>
  bool write_units(const Unit *units, Py_ssize_t length) {
    constexpr std::size_t widest = sizeof(Unit) == 1 ? 2 : sizeof(Unit) == 2 ? 3 : 4;
    auto left = [&](Py_ssize_t index) { return widest * static_cast<std::size_t>(length - index); };
    char *out = out_.room(left(0));
    for (Py_ssize_t index = 0; index < length; ++index) {
      Py_UCS4 unit = units[index];
      if (unit < 0x80) {
        if (form::is_escaped(unit)) {
          out_.end_at(out);
          write_escape(static_cast<unsigned char>(unit));
          out = out_.room(left(index + 1));
        } else {
          *out++ = static_cast<char>(unit);
        }
      } else if (unit < 0x800) {
        *out++ = static_cast<char>(0xc0 | unit >> 6);
        *out++ = static_cast<char>(0x80 | (unit & 0x3f));
      } else if (unit < 0x10000) {
        if (unit >= 0xd800 && unit < 0xe000) {
          return false;
        }
        *out++ = static_cast<char>(0xe0 | unit >> 12);
        *out++ = static_cast<char>(0x80 | (unit >> 6 & 0x3f));
        *out++ = static_cast<char>(0x80 | (unit & 0x3f));
      } else {
        *out++ = static_cast<char>(0xf0 | unit >> 18);
        *out++ = static_cast<char>(0x80 | (unit >> 12 & 0x3f));
        *out++ = static_cast<char>(0x80 | (unit >> 6 & 0x3f));
        *out++ = static_cast<char>(0x80 | (unit & 0x3f));
      }
    }
    out_.end_at(out);
    return true;
  }

  // The first byte from `at` on that is written escaped ('"', '\\', below 0x20), or `end`.
  static const char *next_escaped(const char *at, const char *end) {
    for (; end - at >= blocks::size; at += blocks::size) {
      if (unsigned stops = blocks::string_bits(reinterpret_cast<const unsigned char *>(at)).stops) {
        return at + std::countr_zero(stops);
      }
    }
    while (at != end && !form::is_escaped(static_cast<unsigned char>(*at))) {
      ++at;
    }
    return at;
  }

  void write_escape(unsigned char character) {
    std::array<char, 6> buffer;
    append(form::escape_of(character, buffer));
  }

  bool write_integer(PyObject *value) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (small == -1 && PyErr_Occurred()) {
      throw PyError{};
    }
    if (overflow == 0) {
      char digits[24];
      char *end = std::to_chars(digits, digits + sizeof digits, small).ptr;
      out_.append(digits, static_cast<std::size_t>(end - digits));
      return true;
    }
    PyObject *text = PyLong_Type.tp_repr(value);
    if (text == nullptr) {
      PyErr_Clear();  // past the digit limit: json.dumps raises the host's error
      return false;
    }
    Ref owned = Ref::steal(text);
    Py_ssize_t size;
    const char *ascii = PyUnicode_AsUTF8AndSize(text, &size);
    if (ascii == nullptr) {
      throw PyError{};
    }
    out_.append(ascii, static_cast<std::size_t>(size));
    return true;
  }

  bool write_float(double value) {
    if (std::isnan(value)) {
      append(form::nan);
    } else if (std::isinf(value)) {
      append(value > 0 ? form::infinity : form::negative_infinity);
    } else {
      // One store of the whole buffer, of which the text keeps the repr.
      std::array<char, 32> buffer;
      std::string_view repr = form::float_repr(value, buffer);
      char *out = out_.room(buffer.size());
      std::memcpy(out, buffer.data(), buffer.size());
      out_.end_at(out + repr.size());
    }
    return true;
  }

  // The texts of short keys written before, each with the separator after it, by the key itself:
  // the records of a document repeat a few key objects ("points", "x", ...), and no code runs
  // while it is written that could free one of them (the document holds them) or change a str's
  // text. Only the keys are set up.
  static constexpr int written_key_bits = 5;
  static constexpr std::size_t written_key_slots = std::size_t{1} << written_key_bits;
  static constexpr std::size_t written_key_ways = 4;

  int deepest_;
  TextBuffer out_;
  std::array<PyObject *, written_key_slots> written_keys_{};
  std::array<std::array<char, 16>, written_key_slots> written_texts_;
  std::array<std::uint8_t, written_key_slots> written_lengths_;
};

// The size of the document text written last: a document is saved again with a record or a mark
// changed, and so its next text, written into a block of that size and a little more, is written
// without the copies of growing the block. A hint shared by every thread and store: one wrong by a
// store of another size costs a growth or address space left untouched.
std::atomic<std::size_t> last_document_size{0};

}  // namespace

std::optional<EncodedText> encode_exactly(PyObject *value, int deepest) {
  std::size_t expected = last_document_size.load(std::memory_order_relaxed);
  Encoder encoder(deepest, expected == 0 ? 0 : expected + expected / 64 + 4096);
  if (!encoder.encode(value, 0)) {
    return std::nullopt;
  }
  last_document_size.store(encoder.size(), std::memory_order_relaxed);
  return encoder.release();
}

std::optional<EncodedText> encode_exactly_at(PyObject *value, int depth, int deepest) {
  Encoder encoder(deepest);
  if (!encoder.encode(value, depth)) {
    return std::nullopt;
  }
  return encoder.release();
}

std::optional<EncodedText> encode_key(PyObject *key) {
  Encoder encoder;
  if (!encoder.encode_key(key)) {
    return std::nullopt;
  }
  return encoder.release();
}

}  // namespace marks
