// The open-addressing slots of the codec's two hash tables (the reader's keys made so far and the
// scan's object members), over items the table's owner keeps in order and tells apart.
// May use: nothing but the standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace marks {

// A slot holds an item's 32-bit hash tag above the item's index plus one; zero is a free slot. The
// tags place and tell apart items without reading them. Linear probing; how full the table may
// grow is its owner's choice, which must leave a slot free.
class SlotTable {
 public:
  // A table of `slots` free slots, a power of two.
  explicit SlotTable(std::size_t slots = 0) : slots_(slots) {}

  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }

  // The slot of the item with `tag` for which `is_item(index)` holds, else the free slot where
  // the probe for `tag` ends.
  template <class IsItem>
  std::size_t probe(std::uint32_t tag, IsItem &&is_item) const {
    std::size_t mask = slots_.size() - 1;
    std::size_t slot = tag & mask;
    for (;; slot = (slot + 1) & mask) {
      std::uint64_t held = slots_[slot];
      if (held == 0 || (tag_of(held) == tag && is_item(index_of(held)))) {
        return slot;
      }
    }
  }

  // Asks the cache for the slot where the probe for `tag` starts, ahead of the probe.
  void prefetch(std::uint32_t tag) const { __builtin_prefetch(&slots_[tag & (slots_.size() - 1)]); }

  // The free slot where the probe for `tag` ends, for an item not in the table.
  std::size_t free_slot(std::uint32_t tag) const {
    return probe(tag, [](std::size_t) { return false; });
  }

  bool is_free(std::size_t slot) const { return slots_[slot] == 0; }
  // The index of the item in the slot, which is not free.
  std::size_t index_at(std::size_t slot) const { return index_of(slots_[slot]); }
  void put(std::size_t slot, std::uint32_t tag, std::size_t index) {
    slots_[slot] = std::uint64_t{tag} << 32 | (index + 1);
  }

  // The same items in `slots` slots, a larger power of two.
  void grow(std::size_t slots) {
    std::vector<std::uint64_t> smaller = std::exchange(slots_, std::vector<std::uint64_t>(slots));
    for (std::uint64_t held : smaller) {
      if (held != 0) {
        slots_[free_slot(tag_of(held))] = held;
      }
    }
  }

  // Indexes fit in the low half of a slot, beside the one that marks it taken.
  static constexpr std::size_t max_items = 0xffffffffu;

 private:
  static std::uint32_t tag_of(std::uint64_t held) { return static_cast<std::uint32_t>(held >> 32); }
  static std::size_t index_of(std::uint64_t held) { return static_cast<std::uint32_t>(held) - 1; }

  std::vector<std::uint64_t> slots_;
};

}  // namespace marks
