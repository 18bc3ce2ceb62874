// The object keys of the text of one json.loads call, read whole or in parts, shared as json.loads
// shares them. May use: the C API and the codec's slot table.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "codec/slot_table.hpp"
#include "ref.hpp"

namespace marks {

// Every key made from one text, by value: json.loads hands out the first key made for all equal
// keys of one call, whatever their escapes, and so does this.
class KeyMemo {
 public:
  // The key made first that is equal to `made`, or `made` itself, then kept as the first.
  Ref share(Ref made) {
    if (!made) {
      return made;
    }
    // A str's hash is cached in it: the dict the key goes into reuses it.
    Py_hash_t hash = PyObject_Hash(made.get());
    if (hash == -1) {
      throw PyError{};
    }
    auto tag = static_cast<std::uint32_t>(hash);
    if (slots_.empty()) {
      slots_.grow(64);
    }
    std::size_t slot =
        slots_.probe(tag, [&](std::size_t index) { return is_same_text(keys_[index].get(), made.get()); });
    if (!slots_.is_free(slot)) {
      return keys_[slots_.index_at(slot)].copy();
    }
    if (keys_.size() == SlotTable::max_items) {
      throw std::bad_alloc();  // past the slots' indexes: more keys than memory holds today
    }
    keys_.push_back(made.copy());
    if (4 * keys_.size() > 3 * slots_.size()) {  // at most three quarters full
      slots_.grow(2 * slots_.size());
      slot = slots_.free_slot(tag);
    }
    slots_.put(slot, tag, keys_.size() - 1);
    return made;
  }

 private:
  // Exact strs are equal when their canonical data is: same kind, same length, same units.
  static bool is_same_text(PyObject *first, PyObject *second) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(first);
    int kind = PyUnicode_KIND(first);
    return length == PyUnicode_GET_LENGTH(second) && kind == static_cast<int>(PyUnicode_KIND(second)) &&
           std::memcmp(PyUnicode_DATA(first), PyUnicode_DATA(second),
                       static_cast<std::size_t>(length) * kind) == 0;
  }

  // The keys in the order they were made, found by the low halves of their hashes: the keys
  // themselves are spread over the heap.
  SlotTable slots_;
  std::vector<Ref> keys_;
};

// The object keys of one text, which may be parsed in parts, as its UTF-8 bytes or as its str: a
// short key is found by its characters below 0x100, the same units in each. A marks file repeats
// a handful of short keys ("points", "x", ...) thousands of times, and the recent ones are found
// by their bytes, before any str is made; every other short key goes through the memo, and long
// keys as share_long says.
class KeyCache {
 public:
  // The key of the `length` characters at `characters` in `object` (see open_object), made by
  // `make()` unless an equal one was made before. The text goes on to `text_end`. Keys of one-byte
  // characters are looked up by their bytes whatever they hold (the caller passes only those whose
  // bytes are their characters); keys of wider ones only where each character fits in one byte.
  template <class Char, class Make>
  [[gnu::always_inline]] Ref get(const Char *characters, Py_ssize_t length, const Char *text_end,
                                 std::size_t object, Make &&make) {
    if (length > max_length) {
      return share_long(make(), object);
    }
    // A short key of one-byte characters is its own hash and its own comparison.
    std::uint64_t packed = 0;
    if constexpr (sizeof(Char) == 1) {
      if (std::endian::native == std::endian::little && text_end - characters >= 8) {
        std::memcpy(&packed, characters, 8);
        // The first `length` bytes are the low ones, kept in two shifts as a shift by 64 is
        // undefined.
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
        return memo_.share(make());
      }
    }
    Slot &slot = recent_[(packed * 0x9e3779b97f4a7c15u + static_cast<std::uint64_t>(length)) >> 58];
    if (slot.text && slot.length == length && slot.packed == packed) {
      return slot.text.copy();
    }
    Ref shared = memo_.share(make());
    if (shared) {
      slot = Slot{shared.copy(), packed, length};
    }
    return shared;
  }

  // The key of `object` made before that is equal to `made` (one with escapes, say), or `made`.
  Ref share(Ref made, std::size_t object) {
    if (made && PyUnicode_GET_LENGTH(made.get()) > max_length) {
      return share_long(std::move(made), object);
    }
    return memo_.share(std::move(made));
  }

  // A number for the object whose keys are read next, told apart from every other object of the
  // text.
  std::size_t open_object() { return ++objects_; }

  // Whether `key`, handed out by this cache, is the one it hands out for every equal key of the
  // text, in any object: short keys all go through the memo.
  static bool is_shared_in_every_object(PyObject *key) { return PyUnicode_GET_LENGTH(key) <= max_length; }

 private:
  static constexpr Py_ssize_t max_length = 8;

  // A long key of `object`. While all long keys go into one object, as the frame names of a marks
  // file do, they are handed out as made, unshared: a dict keeps the first of equal keys, the one
  // json.loads shares. Once a long key of another object comes, the memo takes them all in the
  // order they were made, so that it holds the first of each, and every long key after.
  Ref share_long(Ref made, std::size_t object) {
    if (!made || memo_holds_long_keys_) {
      return memo_.share(std::move(made));
    }
    if (long_keys_object_ == 0 || long_keys_object_ == object) {
      long_keys_object_ = object;
      unshared_.push_back(made.copy());
      return made;
    }
    memo_holds_long_keys_ = true;
    for (Ref &key : std::exchange(unshared_, {})) {
      memo_.share(std::move(key));
    }
    return memo_.share(std::move(made));
  }

  struct Slot {
    Ref text;
    std::uint64_t packed = 0;
    Py_ssize_t length = 0;
  };
  std::array<Slot, 64> recent_;
  KeyMemo memo_;
  std::size_t objects_ = 0;
  // The object all long keys went into so far (0: none yet), and those keys as made.
  std::size_t long_keys_object_ = 0;
  std::vector<Ref> unshared_;
  bool memo_holds_long_keys_ = false;
};

}  // namespace marks
