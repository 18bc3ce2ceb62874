// The store: the operations of the module, what they share, and the document reads and the locked
// update they are written with.
// May use: the module namespace (through Context), the codec, host recognition, the system calls.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/key_cache.hpp"
#include "codec/writer.hpp"
#include "host/paths.hpp"
#include "names.hpp"
#include "store/semantics.hpp"
#include "store/signatures.hpp"

namespace marks {

struct Constants;

// Layout and names.
Ref safe_name(const Context &, Args);
Ref bundle_dir(const Context &, Args);
// `bundle_dir(product_id)` as the module's code calls it; run here while the name is bound to
// the module's own function, since that is what calling it does.
Ref call_bundle_dir(const Context &context, PyObject *product_id);
Ref frames_dir(const Context &, Args);
Ref marks_path(const Context &, Args);
Ref frame_path(const Context &, Args);
bool is_plain_component(const Context &, PyObject *name);
inline bool path_exists(const Context &context, PyObject *path) { return PlainPaths(context).exists(path); }
// `frames_dir(product_id)` through the module-level name, with `paths` told of the code that ran;
// the module's own frames_dir joins its "frames" through `paths`.
Ref frames_dir_of(const Context &context, PlainPaths &paths, PyObject *product_id);
// The same, for a caller whose one use of it is to join a name to it (see PlainPaths::child).
PlainPaths::Child frames_dir_child(const Context &context, PlainPaths &paths, PyObject *product_id);
[[noreturn]] void raise_escape(const Context &, PyObject *name);

// Document.
Ref mark_as_dict(const Context &, Args);
Ref empty_document(const Context &, Args);
Ref load(const Context &, Args);
Ref save(const Context &, Args);
// Reads and parses the marks file at `path` with the module's json, as `load` does.
Ref read_document(const Context &, PlainPaths &paths, PyObject *path);
// What an operation makes of each frame record when it needs only the records' "points" and
// "reviewed", for reading a marks file without making its document.
class FrameSink {
 public:
  // Whether the builtins the operation calls to make its result of the records are the
  // interpreter's own, so that the records may be made while the file is parsed. Asked right
  // before, after the last Python code that runs before they are used.
  virtual bool calls_own_builtins(const Context &) const = 0;
  // Whether a "points" array may be read as its length only: a list of that many None.
  virtual bool counts_points() const = 0;
  // Whether a "points" array of objects whose "x" and "y" are numbers may be read as the tuple
  // of those numbers alone, x then y of each point; such a tuple holds no container, and is
  // made untracked by the collector, as the collector itself leaves such a tuple.
  virtual bool keeps_coordinates() const { return false; }
  // Whether the frames read keep each frame name as its str; a sink that only counts the records
  // has them told apart by their bytes, and its frames dict is left empty.
  virtual bool keeps_names() const { return true; }
  // What the record of `name` makes, from its last "points" and "reviewed" values (nullptr where
  // the record has none); nothing leaves the file to be read whole.
  virtual std::optional<Ref> make(PyObject *name, PyObject *points, PyObject *reviewed) = 0;

 protected:
  ~FrameSink() = default;
};

// What an operation may make of the bytes of a marks file that `load` would parse with the
// standard decoder, in place of their document.
class BytesReader {
 public:
  // Whether it took `content` (`json` is the module's json, `decoder` its decoder's constants);
  // no document is then made of it.
  virtual bool take(PyObject *content, PyObject *json, const Constants &decoder) = 0;

 protected:
  ~BytesReader() = default;
};

// `load(product_id)` through the module-level name: the document it returns, or an empty Ref
// where `load` is the module's own, reads the marks file's bytes with the standard decoder, and
// `reader` took them. `paths` is the operation's one verdict on its paths, told of any code that
// ran meanwhile.
Ref load_unless_taken(const Context &, PlainPaths &paths, PyObject *product_id, BytesReader *reader);
// The document `load` makes of the bytes `content` of a marks file, read with the standard
// decoder of `json`, its keys shared with those of `keys` (made from parts of the same bytes).
Ref document_of_bytes(const Context &, PyObject *json, const Constants &decoder, PyObject *content,
                      KeyCache &keys);

// What `load(product_id)` gave: its document, or, when `load` is the module's own and the marks
// file a plain document, only the frames as the sink made them (a dict of each frame name to
// the sink's value, empty for a sink that keeps no names), which is what the document's frames
// would have made.
struct FramesRead {
  Ref document;
  Ref frames;
};
// An operation that needs no paths after the load has its verdict live only for the load.
FramesRead load_frames_with(const Context &, PlainPaths &paths, PyObject *product_id, FrameSink &sink);
inline FramesRead load_frames_with(const Context &context, PyObject *product_id, FrameSink &sink) {
  PlainPaths paths(context);
  return load_frames_with(context, paths, product_id, sink);
}
// The frames of the marks file `content` (its bytes) as `sink` makes them, when it is a plain
// document the codec's reader takes; nothing otherwise (store/frames_read.cpp).
std::optional<Ref> read_frames(const Context &names, PyObject *content, const Constants &constants,
                               FrameSink &sink);

// The UTF-8 of the text `_save` writes, in pieces: the encoder's buffers, which it holds, and
// views of bytes that outlive it.
class EncodedPieces {
 public:
  void add(std::string_view bytes);
  void add(EncodedText text);
  std::span<const std::string_view> pieces() const { return pieces_; }
  // The text as a str.
  Ref text() const;

 private:
  std::vector<EncodedText> buffers_;
  std::vector<std::string_view> pieces_;
};

// What `_save` writes: a document, whose text the writer may know without it.
class SavedDocument {
 public:
  // The writer's text of the document, nesting at most `deepest` containers; nothing where the
  // writer cannot write it exactly.
  virtual std::optional<EncodedPieces> encoded(int deepest) = 0;
  virtual Ref document() = 0;

 protected:
  ~SavedDocument() = default;
};

// What the module's own `_save(product_id, data)` does, for `data`.
void save_document(const Context &, PyObject *product_id, SavedDocument &data);

// Whether a parsed marks file has the shape of a marks document.
bool is_document(const Context &, PyObject *parsed);
// With an error set: whether it is one that makes `load` report the empty document. The error
// stays set.
bool is_unusable_file_error(const Context &);

// A borrowed callable for the body of a locked update.
class UpdateBody {
 public:
  template <class F>
  UpdateBody(F &body) : target_(&body), invoke_([](void *target) { return (*static_cast<F *>(target))(); }) {}
  Ref operator()() const { return invoke_(target_); }

 private:
  void *target_;
  Ref (*invoke_)(void *);
};

// Whether a change may create the store (and with it the directory of its lock file).
enum class StoreAccess { create, existing };

// Runs `body` as one locked update of a store: inside `_LOCK`, as a `with` statement enters and
// leaves it, and holding the store's lock file for the whole read-modify-write.
Ref locked_update(const Context &context, PyObject *product_id, StoreAccess access, UpdateBody body);

// Intake.
Ref add_frame(const Context &, Args);

// Editing.
Ref set_marks(const Context &, Args);
Ref delete_frame(const Context &, Args);
Ref clear(const Context &, Args);

// Progress.
Ref summary(const Context &, Args);
Ref listing(const Context &, Args);

// Training.
Ref training_set(const Context &, Args);

}  // namespace marks
