// The JSON writer: exactly the text `json.dumps(value, ensure_ascii=False, indent=2)` makes,
// in the form codec/form.hpp describes. May use: the C API, only to read the objects it writes.
// Knows nothing of the store, pathlib or the module namespace; whether the host's json is the
// standard one is decided by host/json.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "codec/form.hpp"
#include "ref.hpp"

namespace marks {

// The escape json.dumps writes for a character below 0x20, '"' or '\\' (the one the text form
// names), which host recognition compares json's own escape table with.
using form::escape_of;

// The UTF-8 of an encoded text, held in the raw allocator's memory (so that memory tracing sees
// it) until it is written or made a str.
class EncodedText {
 public:
  EncodedText(char *data, std::size_t size) : data_(data), size_(size) {}
  EncodedText(EncodedText &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  EncodedText(const EncodedText &) = delete;
  EncodedText &operator=(const EncodedText &) = delete;
  EncodedText &operator=(EncodedText &&) = delete;
  ~EncodedText() { PyMem_RawFree(data_); }

  std::string_view bytes() const { return {data_, size_}; }

 private:
  char *data_;
  std::size_t size_;
};

// The text `json.dumps(value, ensure_ascii=False, indent=2)` makes, for values of exact dicts,
// lists, strs, ints, floats, bools and None; nothing for a value holding anything else, or
// containers nested more than `deepest` (and the writer's own bound) deep, empty ones included,
// which json.dumps itself then writes or refuses.
std::optional<EncodedText> encode_exactly(PyObject *value, int deepest);

// The same text for `value` written inside containers `depth` deep, its lines indented as they
// are there; `deepest` counts those containers too.
std::optional<EncodedText> encode_exactly_at(PyObject *value, int depth, int deepest);

// The text json.dumps writes for `key` as a dict's key, quotes included; nothing for a key that
// is no exact str or that the writer cannot write (a lone surrogate). Since the writer's text
// is one-to-one, two keys are equal exactly when their texts are.
std::optional<EncodedText> encode_key(PyObject *key);

}  // namespace marks
