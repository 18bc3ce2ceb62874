// The scan for the writer's own output (see canonical.hpp). May use: the C++ library, the codec's
// text form, byte blocks, UTF-8 rule and slot table, and the threads the caller starts.
#include "codec/canonical.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "codec/blocks.hpp"
#include "codec/form.hpp"
#include "codec/utf8_sequence.hpp"

namespace marks {
namespace {

// The longest int text taken: far below any digit limit int() may be given.
constexpr std::size_t max_integer_digits = 18;
// Up to this many members, each new key is compared with the earlier ones; past it, all are hashed.
constexpr std::size_t few_members = 16;
// No separator ends at or past this place: the members run to their object's close.
constexpr std::size_t no_stop = std::numeric_limits<std::size_t>::max();

// How a run of an object's members ended.
enum class MembersEnd { failed, separated, closed };

// The nesting a chunk of a split scan is scanned to, whatever stack the host gives its threads
// (32 KiB at the least): a deeper chunk is left to the scan not split, on the caller's stack.
constexpr int chunk_deepest = 32;

// A thread's first throw makes the C++ runtime's state for the thread in thread-local storage,
// which glibc allocates on first use and, where it cannot, aborts the process: made at a thread's
// start, just after a block far larger than it needs was allocated and freed. False where not
// even that block could be had.
bool prepare_thread() {
  constexpr std::size_t thread_state_reserve = 64 * 1024;
  void *reserve = std::malloc(thread_state_reserve);
  if (reserve == nullptr) {
    return false;
  }
  std::free(reserve);
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc &) {
  }
  return true;
}

// What one byte may be inside a string as the writer writes it.
enum class StringByte : unsigned char { plain, quote, escape, multibyte, invalid };

constexpr std::array<StringByte, 256> string_bytes = [] {
  std::array<StringByte, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    table[byte] = form::is_escaped(byte)         ? StringByte::invalid
                  : byte < 0x80                  ? StringByte::plain
                  : byte >= 0xc2 && byte <= 0xf4 ? StringByte::multibyte
                                                 : StringByte::invalid;
  }
  table['"'] = StringByte::quote;
  table['\\'] = StringByte::escape;
  return table;
}();

std::uint64_t word_at(const char *at) {
  return blocks::portable::word_at(reinterpret_cast<const unsigned char *>(at));
}

// A quick hash of a key's text, a word at a time (the last word overlapping the one before).
std::uint32_t hash_of(std::string_view key) {
  std::uint64_t hash = key.size();
  if (key.size() < 8) {
    for (char character : key) {
      hash = (hash << 8) | static_cast<unsigned char>(character);
    }
  } else {
    for (std::size_t at = 0; at + 8 < key.size(); at += 8) {
      hash = (hash ^ word_at(key.data() + at)) * 0x9e3779b97f4a7c15ULL;
    }
    hash ^= word_at(key.data() + key.size() - 8);
  }
  // A product's low bits see only its factors' low bits: fold the high ones down.
  hash *= 0x9e3779b97f4a7c15ULL;
  hash ^= hash >> 32;
  hash *= 0xff51afd7ed558ccdULL;
  return static_cast<std::uint32_t>(hash ^ (hash >> 33));
}

// The slots of `count` keys with the hash tags `tags` (`key_at(index)` the span of a key in
// `bytes`), at most half full; nothing when a key is there twice.
template <class KeyAt>
std::optional<SlotTable> distinct_keys(std::string_view bytes, std::size_t count,
                                       const std::vector<std::uint32_t> &tags, KeyAt &&key_at) {
  // Each slot is fetched a few keys ahead of its put, so that the cache misses of a large table
  // overlap.
  constexpr std::size_t ahead = 8;
  SlotTable slots(std::bit_ceil(count * 2));
  for (std::size_t index = 0; index < count; ++index) {
    if (index + ahead < count) {
      slots.prefetch(tags[index + ahead]);
    }
    std::string_view key = key_at(index).text_in(bytes);
    std::size_t slot =
        slots.probe(tags[index], [&](std::size_t other) { return key_at(other).text_in(bytes) == key; });
    if (!slots.is_free(slot)) {
      return std::nullopt;
    }
    slots.put(slot, tags[index], index);
  }
  return slots;
}

// The scan over `bytes`.
class Scanner {
 public:
  Scanner(std::string_view bytes, int deepest, ScanSplit split)
      : begin_(bytes.data()),
        at_(bytes.data()),
        end_(bytes.data() + bytes.size()),
        deepest_(deepest),
        split_(split) {}

  // Whether the split scan could not decide, so that a scan not split must.
  bool undecided() const { return undecided_; }

  std::optional<CanonicalText> scan(std::string_view nested_key) {
    CanonicalText found;
    if (!is('{')) {
      return std::nullopt;
    }
    found.top.whole.begin = offset();
    found.top.depth = 1;
    bool taken = object(1, &found.top, [&](const MemberSpan &member) {
      if (!key_is(member.key, nested_key)) {
        return value(1);
      }
      found.nested_member = found.top.members.size();
      if (!is('{')) {
        return value(1);
      }
      found.nested.emplace();
      found.nested->whole.begin = offset();
      found.nested->depth = 2;
      bool nested_taken = nested_object(*found.nested);
      found.nested->whole.end = offset();
      return nested_taken;
    });
    if (!taken || at_ != end_) {
      return std::nullopt;
    }
    found.top.whole.end = offset();
    return found;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(at_ - begin_); }
  bool is(char character) const { return at_ != end_ && *at_ == character; }
  bool take(std::string_view text) {
    if (static_cast<std::size_t>(end_ - at_) < text.size() ||
        std::memcmp(at_, text.data(), text.size()) != 0) {
      return false;
    }
    at_ += text.size();
    return true;
  }

  bool key_is(TextSpan key, std::string_view name) const {
    return key.end - key.begin == name.size() + 2 &&
           std::memcmp(begin_ + key.begin + 1, name.data(), name.size()) == 0;
  }
  std::string_view bytes() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  const unsigned char *bytes_at(std::size_t offset) const {
    return reinterpret_cast<const unsigned char *>(begin_ + offset);
  }

  // Whether the `count` bytes at the scan's place are those at `earlier`, earlier in the text.
  bool is_same(const unsigned char *earlier, std::size_t count) const {
    return static_cast<std::size_t>(end_ - at_) >= count && blocks::same(bytes_at(offset()), earlier, count);
  }

  // The form's line of `depth`, as the writer starts each item and each close.
  bool newline(int depth) {
    std::string_view line = form::line(depth);
    // The form's lines run on for a block, so a short one is compared as one; a deep one, or one
    // near the text's end, a byte at a time.
    bool same = line.size() <= blocks::size && end_ - at_ >= blocks::size
                    ? blocks::same_start(bytes_at(offset()),
                                         reinterpret_cast<const unsigned char *>(line.data()), line.size())
                    : static_cast<std::size_t>(end_ - at_) >= line.size() && *at_ == form::line_break &&
                          std::all_of(at_ + 1, at_ + line.size(),
                                      [](char character) { return character == form::indent_character; });
    if (!same) {
      return false;
    }
    at_ += line.size();
    return true;
  }

  // A value, the scalars scanned where the value is met and the containers in a call of their own.
  [[gnu::always_inline]] bool value(int depth) {
    if (at_ == end_) {
      return false;
    }
    switch (*at_) {
      case '"': return string();
      case '{': return member_object(depth + 1);
      case '[': return array(depth + 1);
      case 't': return take("true");
      case 'f': return take("false");
      case 'n': return take("null");
      default: return number();
    }
  }

  // The nested object, the scan's place at its '{': its members split among threads where the
  // text is large. Where the split scan cannot decide, false, and the scan is undecided.
  bool nested_object(ObjectSpans &nested) {
    try {
      std::vector<std::size_t> starts = chunk_starts();
      if (starts.size() >= 2) {
        ++at_;  // '{'
        std::optional<bool> taken = split_members(nested, starts);
        undecided_ = !taken;
        return taken.value_or(false);
      }
    } catch (const std::bad_alloc &) {
      // Of the split scan's own: whether the scan not split runs out of memory is its to find.
      undecided_ = true;
      return false;
    }
    return object(2, &nested, [&](const MemberSpan &) { return value(2); });
  }

  // Where the chunks of the nested object's members begin, the scan's place at its '{': the first
  // just after it, the others about evenly apart at the first member line after the separator
  // from there. In the writer's text no raw line break lies in a string, so such a line, of the
  // members' indentation and starting with a quote, begins a member of the nested object or lies
  // past the object; split_members tells which. Fewer than two where the text is too short to
  // split or the object has no members.
  std::vector<std::size_t> chunk_starts() const {
    std::size_t size = static_cast<std::size_t>(end_ - at_);
    if (deepest_ < 2 || size < 2 || at_[1] == '}') {
      return {};
    }
    unsigned most = split_.most_chunks != 0 ? split_.most_chunks : std::thread::hardware_concurrency();
    std::size_t count = std::min<std::size_t>(most, size / std::max<std::size_t>(split_.least_chunk, 1));
    if (count < 2 || split_.start_thread == nullptr) {
      return {};
    }
    std::string member_line(form::item_break(2));
    member_line += '"';
    std::vector<std::size_t> starts{offset() + 1};
    for (std::size_t chunk = 1; chunk < count; ++chunk) {
      std::size_t found = bytes().find(member_line, std::max(offset() + size * chunk / count, starts.back()));
      if (found == std::string_view::npos) {
        break;
      }
      starts.push_back(found + 1);  // past the separator
    }
    return starts;
  }

  // One chunk of the nested object's members and how its scan ended.
  struct Chunk {
    std::size_t begin = 0;       // a member's line
    std::size_t stop = no_stop;  // where the next chunk begins
    std::vector<MemberSpan> members;
    std::vector<std::uint32_t> tags;
    MembersEnd end = MembersEnd::failed;
    std::size_t end_offset = 0;
    bool undecided = false;  // out of memory, or nested deeper than chunk_deepest
  };

  // The scan of `chunk`, on any thread: a scanner of its own, whose keys kept for siblings start
  // empty (they only save work), reading nothing but the text.
  void scan_chunk(Chunk &chunk) const noexcept {
    try {
      Scanner scanner(bytes(), std::min(deepest_, chunk_deepest), {});
      scanner.at_ = begin_ + chunk.begin;
      auto member_value = [&](const MemberSpan &) { return scanner.value(2); };
      chunk.end = scanner.members(2, chunk.members, chunk.tags, member_value, chunk.stop);
      chunk.end_offset = scanner.offset();
      chunk.undecided = chunk.end == MembersEnd::failed && scanner.too_deep_ && scanner.deepest_ < deepest_;
    } catch (...) {
      chunk.undecided = true;
    }
  }

  // The threads of a split scan still running, shared with each: the last to finish signals
  // through it while the scan it wakes may already be going on.
  struct Running {
    std::atomic<int> count{0};
  };

  // A chunk scanned on a thread of its own.
  struct Job {
    const Scanner *scanner;
    Chunk *chunk;
    std::shared_ptr<Running> running;
  };

  static void run_job(void *argument) noexcept {
    std::shared_ptr<Running> running;
    {
      std::unique_ptr<Job> job(static_cast<Job *>(argument));
      if (prepare_thread()) {
        job->scanner->scan_chunk(*job->chunk);
      } else {
        job->chunk->undecided = true;
      }
      running = std::move(job->running);
    }
    if (running->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      running->count.notify_all();
    }
  }

  // Waits, as it goes, until every thread started for a split scan has finished with its chunk.
  class Joined {
   public:
    Joined() : running_(std::make_shared<Running>()) {}
    Joined(const Joined &) = delete;
    Joined &operator=(const Joined &) = delete;
    ~Joined() {
      for (int count; (count = running_->count.load(std::memory_order_acquire)) != 0;) {
        running_->count.wait(count, std::memory_order_acquire);
      }
    }
    const std::shared_ptr<Running> &running() const { return running_; }

   private:
    std::shared_ptr<Running> running_;
  };

  // The nested object's members scanned in chunks from `starts`, the scan's place just past the
  // '{', and then past the object; nothing where the scan not split must decide. The chunks are
  // taken as far as each ended exactly where the next begins, past a separator, up to the one
  // that closed the object (the starts after it lay past the object): so every chunk taken began
  // at a member's line and read its members as the scan not split reads them. A chunk that
  // failed from there fails that scan too. Each chunk compared only its own first keys with each
  // other; with more than few_members in all the table decides as for the scan not split, which
  // alone compares the keys of fewer with each other.
  std::optional<bool> split_members(ObjectSpans &nested, const std::vector<std::size_t> &starts) {
    std::vector<Chunk> chunks(starts.size());
    for (std::size_t index = 0; index < chunks.size(); ++index) {
      chunks[index].begin = starts[index];
      chunks[index].stop = index + 1 < chunks.size() ? starts[index + 1] : no_stop;
    }
    {
      // Made after the chunks, so that the threads are done with them before they go, also when
      // this thread throws.
      Joined joined;
      std::size_t started = 1;
      for (; started < chunks.size(); ++started) {
        auto job = std::make_unique<Job>(Job{this, &chunks[started], joined.running()});
        joined.running()->count.fetch_add(1, std::memory_order_relaxed);
        if (!split_.start_thread(run_job, job.get())) {
          joined.running()->count.fetch_sub(1, std::memory_order_relaxed);
          break;  // no more threads: the chunks left are scanned on this one
        }
        job.release();  // the thread's now
      }
      scan_chunk(chunks[0]);
      for (std::size_t index = started; index < chunks.size(); ++index) {
        scan_chunk(chunks[index]);
      }
    }
    std::size_t taken = 0;
    std::size_t count = 0;
    for (;; ++taken) {
      const Chunk &chunk = chunks[taken];
      if (chunk.undecided) {
        return std::nullopt;
      }
      count += chunk.members.size();
      if (chunk.end != MembersEnd::separated) {
        break;
      }
      if (taken + 1 == chunks.size() || chunk.end_offset != chunks[taken + 1].begin) {
        return std::nullopt;
      }
    }
    if (split_.chunks_scanned != nullptr) {
      *split_.chunks_scanned = static_cast<unsigned>(taken + 1);
    }
    if (chunks[taken].end == MembersEnd::failed) {
      return false;
    }
    if (count <= few_members) {
      return std::nullopt;
    }
    std::vector<std::uint32_t> &tags = collected_tags_[2];
    tags.clear();
    nested.members.reserve(count);
    tags.reserve(count);
    for (std::size_t index = 0; index <= taken; ++index) {
      nested.members.insert(nested.members.end(), chunks[index].members.begin(), chunks[index].members.end());
      tags.insert(tags.end(), chunks[index].tags.begin(), chunks[index].tags.end());
    }
    at_ = begin_ + chunks[taken].end_offset;
    return keyed(nested, tags);
  }

  // An object that is not collected, whose members sit at `depth`.
  [[gnu::noinline]] bool member_object(int depth) {
    return object(depth, nullptr, [&](const MemberSpan &) { return value(depth); });
  }

  // An array whose items sit at `depth`, as the writer lays it out: empty, or each item on a line
  // of its own.
  [[gnu::noinline]] bool array(int depth) {
    if (depth > deepest_) {
      too_deep_ = true;
      return false;
    }
    ++at_;  // '['
    if (is(']')) {
      ++at_;
      return true;
    }
    do {
      if (!newline(depth) || !value(depth)) {
        return false;
      }
    } while (is(form::item_separator) && (++at_, true));
    return closed(depth, ']');
  }

  // An object whose members sit at `depth`; `object`, when given, is empty and collects them.
  // `member_value` scans the value of the member it is given, the key already read.
  template <class MemberValue>
  bool object(int depth, ObjectSpans *object, MemberValue &&member_value) {
    if (depth > deepest_) {
      too_deep_ = true;
      return false;
    }
    ++at_;  // '{'
    if (is('}')) {
      ++at_;
      return true;
    }
    return object != nullptr ? collected(depth, *object, member_value) : read_as_sibling(depth, member_value);
  }

  // The members of an object that is collected, each key hashed while it is at hand: a large
  // object's keys are read again for its table.
  template <class MemberValue>
  bool collected(int depth, ObjectSpans &object, MemberValue &member_value) {
    std::vector<std::uint32_t> &tags = collected_tags_[depth];
    tags.clear();
    return members(depth, object.members, tags, member_value, no_stop) == MembersEnd::closed &&
           keyed(object, tags);
  }

  // Members of a collected object from the scan's place, a member's line, appended to `members`
  // and their keys' hash tags to `tags`: up to the object's close, or up to the first separator
  // that ends at or past `stop`.
  template <class MemberValue>
  MembersEnd members(int depth, std::vector<MemberSpan> &members, std::vector<std::uint32_t> &tags,
                     MemberValue &member_value, std::size_t stop) {
    do {
      MemberSpan member;
      if (!new_key(depth, members, member.key)) {
        return MembersEnd::failed;
      }
      member.value.begin = offset();
      if (!member_value(member)) {
        return MembersEnd::failed;
      }
      member.value.end = offset();
      tags.push_back(hash_of(member.key.text_in(bytes())));
      members.push_back(member);
      if (!is(form::item_separator)) {
        return closed(depth, '}') ? MembersEnd::closed : MembersEnd::failed;
      }
      ++at_;
    } while (offset() < stop);
    return MembersEnd::separated;
  }

  // The table of a collected object's members, the tags of their keys `tags`, where they are too
  // many to have been compared with each other: false when a key is there twice.
  bool keyed(ObjectSpans &object, const std::vector<std::uint32_t> &tags) {
    if (object.members.size() <= few_members) {
      return true;
    }
    std::optional<MemberTable> table = MemberTable::of(bytes(), object.members, tags);
    if (table) {
      object.keys = std::move(*table);
    }
    return table.has_value();
  }

  // The members of an object that is not collected, read against the keys of the one before it
  // at its depth, which all differ: mostly a record or a point of the same keys as the last.
  // While each member's line, key and separator are the same bytes as those of the key at its
  // index there, they need no scan of their own, are no key twice, and the keys kept for the
  // next object stand for this one's as they are.
  template <class MemberValue>
  bool read_as_sibling(int depth, MemberValue &member_value) {
    std::vector<KeptKey> &keys = keys_at_depth_[static_cast<std::size_t>(depth)];
    // The line break and indentation before a key, and the members read.
    std::size_t line = form::indent_width * static_cast<std::size_t>(depth) + 1;
    std::size_t count = 0;
    bool as_sibling = true;
    // The sibling's keys while the members are read against them, held here: a value's scan
    // would have them read from the vector again.
    const KeptKey *sibling_keys = keys.data();
    std::size_t sibling_count = keys.size();
    do {
      MemberSpan member;
      if (count < sibling_count && is_same(sibling_keys[count].start, sibling_keys[count].size)) {
        member.key.begin = offset() + line;
        member.key.end = member.key.begin + sibling_keys[count].key.size();
        at_ += sibling_keys[count].size;
      } else {
        if (as_sibling) {
          keys.resize(count);
          as_sibling = false;
          sibling_count = 0;
        }
        if (!new_key(depth, keys, member.key)) {
          return false;
        }
        keys.push_back({member.key, bytes_at(member.key.begin - line),
                        line + member.key.size() + form::key_separator.size()});
      }
      member.value.begin = offset();
      if (!member_value(member)) {
        return false;
      }
      ++count;
    } while (is(form::item_separator) && (++at_, true));
    if (!closed(depth, '}')) {
      return false;
    }
    if (as_sibling) {
      keys.resize(count);
      return true;
    }
    return count <= few_members || keys_differ(keys);
  }

  // A member's line, key and key separator, scanned: the key no other of `earlier`, the keys of
  // the members before it, where they are few (past that, a table finds a key twice).
  template <class Keys>
  bool new_key(int depth, const Keys &earlier, TextSpan &key) {
    if (!newline(depth)) {
      return false;
    }
    key.begin = offset();
    if (!is('"') || !string()) {
      return false;
    }
    key.end = offset();
    if (!take(form::key_separator)) {
      return false;
    }
    // json.loads would keep the last of a key twice, and the writer write one.
    return earlier.size() >= few_members || !is_among(key, earlier);
  }

  // The line and close of a container whose items sit at `depth`.
  bool closed(int depth, char close) {
    if (!newline(depth - 1) || !is(close)) {
      return false;
    }
    ++at_;
    return true;
  }

  static TextSpan key_of(const MemberSpan &member) { return member.key; }
  static TextSpan key_of(TextSpan key) { return key; }

  // A key of the last object not collected at a depth, and the bytes of its member that the
  // member at its index in the next object is compared with: its line, key and key separator.
  struct KeptKey {
    TextSpan key;
    const unsigned char *start;
    std::size_t size;
  };
  static TextSpan key_of(const KeptKey &kept) { return kept.key; }

  // Whether one of `keys` (or of the members' keys) is written `key`, the first byte after the
  // quote compared before the rest.
  template <class Keys>
  bool is_among(TextSpan key, const Keys &keys) const {
    std::size_t size = key.size();
    for (const auto &item : keys) {
      TextSpan other = key_of(item);
      if (other.size() == size && begin_[other.begin + 1] == begin_[key.begin + 1] &&
          std::memcmp(begin_ + other.begin, begin_ + key.begin, size) == 0) {
        return true;
      }
    }
    return false;
  }

  // No key twice among `keys`, an object's that is not collected, found with their table.
  bool keys_differ(const std::vector<KeptKey> &keys) {
    other_tags_.clear();
    for (const KeptKey &kept : keys) {
      other_tags_.push_back(hash_of(kept.key.text_in(bytes())));
    }
    return distinct_keys(bytes(), keys.size(), other_tags_,
                         [&](std::size_t index) { return keys[index].key; })
        .has_value();
  }

  // A string as the writer writes it: raw characters but for '"', '\\' and those below 0x20,
  // which take the writer's escapes; the raw bytes strictly valid UTF-8.
  bool string() {
    ++at_;  // '"'
    for (;;) {
      // Sixteen bytes at a time up to the first that is no plain one: below 0x20, '"', '\\' or
      // past ASCII.
      while (end_ - at_ >= blocks::size) {
        blocks::StringBits bits = blocks::string_bits(reinterpret_cast<const unsigned char *>(at_));
        if (unsigned special = bits.stops | bits.non_ascii) {
          at_ += std::countr_zero(special);
          break;
        }
        at_ += blocks::size;
      }
      if (at_ == end_) {
        return false;
      }
      // The quote first, which ends most strings, then the characters past ASCII, which a name
      // may be made of, one after the other: branches that follow the text better than a jump
      // by the byte's kind.
      StringByte kind = string_bytes[static_cast<unsigned char>(*at_)];
      if (kind == StringByte::quote) {
        ++at_;
        return true;
      }
      if (kind == StringByte::multibyte) {
        do {
          if (!multibyte()) {
            return false;
          }
        } while (at_ != end_ && static_cast<unsigned char>(*at_) >= 0x80);
      } else if (kind == StringByte::escape) {
        if (!escape()) {
          return false;
        }
      } else if (kind == StringByte::plain) {
        ++at_;  // the last bytes of the text, short of a block
      } else {
        return false;
      }
    }
  }

  // An escape, where it is the one the writer writes for the character it stands for. Rare in a
  // marks file: kept out of line, so that the string loop stays small enough to inline.
  [[gnu::noinline]] bool escape() {
    if (end_ - at_ < 2) {
      return false;
    }
    unsigned character = 0;
    switch (at_[1]) {
      case '"': character = '"'; break;
      case '\\': character = '\\'; break;
      case 'b': character = '\b'; break;
      case 'f': character = '\f'; break;
      case 'n': character = '\n'; break;
      case 'r': character = '\r'; break;
      case 't': character = '\t'; break;
      case 'u':
        if (end_ - at_ < 6 || std::from_chars(at_ + 2, at_ + 6, character, 16).ptr != at_ + 6) {
          return false;
        }
        break;
      default: return false;
    }
    std::array<char, 6> buffer;
    return form::is_escaped(character) &&
           take(form::escape_of(static_cast<unsigned char>(character), buffer));
  }

  // One character of two to four bytes, as a strict UTF-8 decoder accepts it.
  bool multibyte() {
    int size = utf8::sequence_size(reinterpret_cast<const unsigned char *>(at_),
                                   reinterpret_cast<const unsigned char *>(end_));
    at_ += size;
    return size != 0;
  }

  // Past a run of digits: how many there were.
  std::size_t skip_digits() {
    const char *start = at_;
    while (end_ - at_ >= 8) {
      int digits =
          blocks::leading_digits(blocks::portable::word_at(reinterpret_cast<const unsigned char *>(at_)));
      at_ += digits;
      if (digits < 8) {
        return static_cast<std::size_t>(at_ - start);
      }
    }
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      ++at_;
    }
    return static_cast<std::size_t>(at_ - start);
  }

  // An int as int's repr writes it, or a float as float's repr does.
  [[gnu::always_inline]] bool number() {
    if (end_ - at_ > blocks::size) {
      if (std::optional<bool> taken = number_in_block()) {
        return *taken;
      }
    }
    return any_number();
  }

  // A number that ends within the block at the scan's place, taken from the block's digits where it
  // is an int or a float of a few fixed digits (as most coordinates are) whose whole part is not
  // 0: such a float is its repr where it ends in a digit other than 0, or in the lone 0 after
  // the point. Nothing, the place unmoved, where the full reading decides.
  std::optional<bool> number_in_block() {
    const unsigned char *at = bytes_at(offset());
    unsigned digits = blocks::digits(at);
    unsigned sign = at[0] == '-' ? 1 : 0;
    unsigned whole = static_cast<unsigned>(std::countr_one(digits >> sign));
    unsigned past_whole = sign + whole;
    if (whole == 0 || past_whole >= blocks::size || at[sign] == '0') {
      return std::nullopt;
    }
    if (at[past_whole] == '.') {
      unsigned fraction = static_cast<unsigned>(std::countr_one(digits >> (past_whole + 1)));
      unsigned end = past_whole + 1 + fraction;
      if (fraction == 0 || end >= blocks::size || at[end] == 'e' || at[end] == 'E' ||
          (at[end - 1] == '0' && fraction != 1)) {
        return std::nullopt;
      }
      at_ += end;
      return true;
    }
    if (at[past_whole] == 'e' || at[past_whole] == 'E') {
      return std::nullopt;
    }
    at_ += past_whole;
    return true;
  }

  // A number as number() takes it, read in full.
  bool any_number() {
    const char *start = at_;
    if (is('-')) {
      ++at_;
    }
    const char *digits = at_;
    std::size_t count = skip_digits();
    if (count == 0 || (count > 1 && *digits == '0')) {
      return false;
    }
    if (at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E')) {
      // "-0" reads as 0, which the writer writes without the sign.
      return count <= max_integer_digits && !(start != digits && count == 1 && *digits == '0');
    }
    if (*at_ == '.') {
      ++at_;
      const char *fraction = at_;
      std::size_t fraction_count = skip_digits();
      if (fraction_count == 0) {
        return false;
      }
      if ((at_ == end_ || (*at_ != 'e' && *at_ != 'E')) &&
          form::is_short_repr({digits, count}, {fraction, fraction_count})) {
        return true;
      }
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) {
        ++at_;
      }
      if (skip_digits() == 0) {
        return false;
      }
    }
    std::string_view text(start, static_cast<std::size_t>(at_ - start));
    double value;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != at_ || !std::isfinite(value)) {
      return false;
    }
    std::array<char, 32> buffer;
    return form::float_repr(value, buffer) == text;
  }

  const char *begin_;
  const char *at_;
  const char *end_;
  int deepest_;  // at most the form's max_depth
  ScanSplit split_;
  bool undecided_ = false;
  bool too_deep_ = false;  // a container met past deepest_
  // The keys of the last object not collected at each depth, for the duplicate check and to read
  // the next one against; reused from object to object.
  std::array<std::vector<KeptKey>, form::max_depth + 1> keys_at_depth_;
  // The tags of the keys of the collected objects, the top-level one and the nested, by their
  // depth; and of an object not collected, made for its table.
  std::array<std::vector<std::uint32_t>, 3> collected_tags_;
  std::vector<std::uint32_t> other_tags_;
};

}  // namespace

std::optional<MemberTable> MemberTable::of(std::string_view bytes, const std::vector<MemberSpan> &members,
                                           const std::vector<std::uint32_t> &tags) {
  std::optional<SlotTable> slots =
      distinct_keys(bytes, members.size(), tags, [&](std::size_t index) { return members[index].key; });
  if (!slots) {
    return std::nullopt;
  }
  MemberTable table;
  table.slots_ = std::move(*slots);
  return table;
}

std::optional<std::size_t> MemberTable::find(std::string_view bytes, const std::vector<MemberSpan> &members,
                                             std::string_view key) const {
  std::size_t slot =
      slots_.probe(hash_of(key), [&](std::size_t index) { return members[index].key.text_in(bytes) == key; });
  if (slots_.is_free(slot)) {
    return std::nullopt;
  }
  return slots_.index_at(slot);
}

std::optional<std::size_t> ObjectSpans::member_of(std::string_view bytes, std::string_view key) const {
  if (!keys.empty()) {
    return keys.find(bytes, members, key);
  }
  for (std::size_t index = 0; index < members.size(); ++index) {
    if (members[index].key.text_in(bytes) == key) {
      return index;
    }
  }
  return std::nullopt;
}

TextEdit ObjectSpans::insertion() const {
  std::size_t end = members.back().value.end;
  return {{end, end}, form::item_break(depth)};
}

TextEdit ObjectSpans::removal(std::size_t member) const {
  if (members.size() == 1) {
    return {whole, form::empty_object};
  }
  if (member == 0) {
    return {{members[0].key.begin, members[1].key.begin}, {}};
  }
  return {{members[member - 1].value.end, members[member].value.end}, {}};
}

std::optional<CanonicalText> scan_canonical(std::string_view bytes, std::string_view nested_key, int deepest,
                                            ScanSplit split) {
  // No '\r' needs a look of its own: the writer writes none outside its escapes, so any raw one
  // already fails the scan.
  deepest = std::min(deepest, form::max_depth);
  for (;;) {
    if (split.chunks_scanned != nullptr) {
      *split.chunks_scanned = 0;
    }
    Scanner scanner(bytes, deepest, split);
    std::optional<CanonicalText> found = scanner.scan(nested_key);
    if (!scanner.undecided()) {
      return found;
    }
    split.least_chunk = no_stop;  // decided by the scan not split
  }
}

}  // namespace marks
