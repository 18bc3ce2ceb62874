// Recognising the writer's own output: whether a text is exactly what encode_exactly writes for the
// value json.loads builds from it, so that a change of one member can be written by splicing the
// newly encoded member into the old text instead of building and encoding every value.
// May use: the C++ library, the codec's text form, byte blocks, UTF-8 rule and slot table (it
// reads bytes and builds no objects), and threads the caller starts for it. Knows nothing of the
// store or the host; the caller names the one nested object it wants the members of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "codec/slot_table.hpp"

namespace marks {

// The bytes [begin, end) of the scanned text.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }

  // These bytes of `text`, the scanned text.
  std::string_view text_in(std::string_view text) const { return text.substr(begin, end - begin); }
};

// One member of an object: its key as written, quotes included, and its value's text.
struct MemberSpan {
  TextSpan key;
  TextSpan value;
};

// An object's members by the text of their keys, for objects with too many members to compare
// each key with the others: the table the duplicate check builds, kept for the lookups of a change.
class MemberTable {
 public:
  // The table of `members`, whose keys are texts of `bytes` with the hash tags `tags` (one a
  // member, hashed as find hashes a key); nothing when a key is there twice.
  static std::optional<MemberTable> of(std::string_view bytes, const std::vector<MemberSpan> &members,
                                       const std::vector<std::uint32_t> &tags);
  bool empty() const { return slots_.empty(); }
  // The index of the member whose key is written `key`, in a table that is not empty.
  std::optional<std::size_t> find(std::string_view bytes, const std::vector<MemberSpan> &members,
                                  std::string_view key) const;

 private:
  // At most half full, over the members in the text's order.
  SlotTable slots_;
};

// A change of a scanned text: the bytes `cut` give way to `written`.
struct TextEdit {
  TextSpan cut;
  std::string_view written;
};

// The members of one object, in the text's order; `whole` runs from its '{' to its '}'. `keys`
// is the table of the members where there are many, empty where there are few. `depth` counts
// the containers around its members, and so the indentation of their lines: their values are
// written as encode_exactly_at writes them at that depth.
struct ObjectSpans {
  TextSpan whole;
  std::vector<MemberSpan> members;
  MemberTable keys;
  int depth = 0;

  // Where a member is added after the last one, in an object that has members: `written` then
  // goes before the member's key, the form's key separator and its value.
  TextEdit insertion() const;
  // The removal of `member`: it and the separator before it (after it, for the first) taken out;
  // the whole object, which becomes "{}", for an only member.
  TextEdit removal(std::size_t member) const;

  // The index of the member whose key is written `key` (quotes included), `bytes` being the
  // scanned text.
  std::optional<std::size_t> member_of(std::string_view bytes, std::string_view key) const;
};

// What a scan of an exact text found: the top-level object's members and, when its member
// `nested_key` (a key the writer writes without escapes) is present, that member's index and,
// when its value is an object, that object's members.
struct CanonicalText {
  ObjectSpans top;
  std::optional<std::size_t> nested_member;
  std::optional<ObjectSpans> nested;
};

// How the scan may split the nested object's members among threads, one chunk of the text each:
// chunks of at least `least_chunk` bytes, at most `most_chunks` of them (0: as many as the
// hardware runs at once). The result is the same however the members are split.
struct ScanSplit {
  // Starts `run(argument)` on a new thread, whose end the scan waits for; false where no thread
  // could be started. None: the members are not split.
  bool (*start_thread)(void (*run)(void *), void *argument) = nullptr;
  std::size_t least_chunk = std::size_t{512} << 10;
  unsigned most_chunks = 0;
  // Where given, set to the number of chunks whose members the split scan took, the one that
  // failed included (0 where the nested object's members were not split): for the tests of the
  // split.
  unsigned *chunks_scanned = nullptr;
};

// The UTF-8 bytes of a file qualify when they hold no '\r' (which reading as text would
// translate), are strictly valid UTF-8, and equal json.dumps(json.loads(text), ensure_ascii=False,
// indent=2) with a top-level object: the writer's indentation, separators and escapes, ints
// without sign on zero or leading zeros and within 18 digits, floats in float's repr (no NaN or
// infinity), no key twice in any object, and no containers, empty ones included, nested more than
// `deepest` (and the writer's own bound) deep. Anything else gives nothing: the caller then reads
// the text as json.loads does. Large nested objects are scanned on several threads, which touch
// nothing but the text and are joined before the scan returns.
std::optional<CanonicalText> scan_canonical(std::string_view bytes, std::string_view nested_key, int deepest,
                                            ScanSplit split = {});

}  // namespace marks
