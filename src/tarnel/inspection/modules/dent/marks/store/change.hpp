// The frames a change of one record (add_frame, set_marks, delete_frame) works on: the document
// `load` gave, or, where the marks file is exactly the writer's text of its document, that text,
// changed by writing the bytes around the one changed member and the member's new text, so that
// no other record is built, freed or encoded.
// May use: the store's shared reads and save, the codec's scan, reader and writer.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "codec/canonical.hpp"
#include "codec/reader.hpp"
#include "store/store.hpp"

namespace marks {

// A marks file read as the text the writer writes for its document.
struct ScannedMarks {
  Ref content;  // its bytes
  CanonicalText text;
  Ref json;  // the module's json when it was read, and its decoder's constants
  Constants decoder;
};

// What a change's `load(product_id)` gave: the document, or the marks file's scanned text.
using LoadedForChange = std::variant<Ref, ScannedMarks>;

// Which scanned texts a change takes: any whose "frames" is an object, or only one with records
// in it (a change that adds a record, whose unusable-file check reads an empty one again).
enum class ScannedFrames { any, not_empty };

// `load(product_id)` through the module-level name, as a change reads it: the scanned text where
// `load` is the module's own and reads the file's bytes with the standard decoder, the bytes are
// the writer's text and `use` takes them; the document `load` returns otherwise.
LoadedForChange load_for_change(const Context &, PlainPaths &paths, PyObject *product_id, ScannedFrames use);

// The "frames" map a change reads and changes, and the save of its document. On a scanned text
// each operation answers what the map would answer; a name that is no key the writer writes
// (no exact str, or one it cannot write) makes the document from the bytes, and the change goes
// on with it. One change is made to a scanned text: one record got, added or removed.
class FramesToChange final : private SavedDocument {
 public:
  // document["frames"] for a document.
  FramesToChange(const Context &context, LoadedForChange loaded);
  FramesToChange(const FramesToChange &) = delete;
  FramesToChange &operator=(const FramesToChange &) = delete;

  // name in frames
  bool contains(PyObject *name);
  // Whether a record's key is written `key` (quotes included), where the frames are a scanned
  // text; nothing once they are the document's.
  std::optional<bool> contains_written(std::string_view key) const;
  // The text of each record's key (quotes included), in the text's order, where the frames are
  // a scanned text; nothing once they are the document's.
  struct WrittenKeys {
    std::string_view bytes;  // the scanned text, which the members' spans are of
    const std::vector<MemberSpan> &members;
  };
  std::optional<WrittenKeys> written_keys() const;
  // frames.get(name); the record got is the one the change alters and saves.
  Ref get(PyObject *name);
  // frames.pop(name, None) is not None
  bool pop(PyObject *name);
  // frames[name] = record, for a name not in frames
  void set(PyObject *name, PyObject *record);
  // _save(product_id, document) through the module-level name, with the change made.
  void save(PyObject *product_id);

 private:
  enum class Edit { none, replace, insert, remove };

  std::optional<EncodedPieces> encoded(int deepest) override;
  Ref document() override;
  // The key text of `name` while the frames are a scanned text and `name` a key the writer
  // writes; otherwise nothing, the frames being the document's from then on.
  std::optional<EncodedText> scanned_key(PyObject *name);
  // The index of the scanned frames' member whose key is written `key`.
  std::optional<std::size_t> member_of(std::string_view key) const;
  std::string_view bytes() const;
  const ObjectSpans &scanned_frames() const { return *scanned_->text.nested; }
  // The document of the scanned bytes, as `load` makes it, with the change made to it: its keys
  // are those of the record got, as one json.loads of the bytes shares them.
  void make_document();

  const Context &context_;
  Ref document_;
  Ref frames_;
  Ref popped_;  // what frames.pop gave, held as long as the change runs
  std::optional<ScannedMarks> scanned_;
  // The change made to the scanned text: which member, and its name and new record.
  Edit edit_ = Edit::none;
  std::size_t member_ = 0;
  Ref name_;
  Ref record_;
  // The keys made from the scanned bytes, the record's and then the document's.
  KeyCache keys_;
};

}  // namespace marks
