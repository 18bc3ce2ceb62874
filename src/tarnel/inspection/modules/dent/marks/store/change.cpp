// The frames a change of one record works on (see change.hpp).
// Ordinary store logic over the codec. May use: the module namespace (through Context), the
// store's shared reads and save, the codec's scan, reader, writer and text form, json's nesting
// bounds, the host's threads for the scan.
#include "store/change.hpp"

#include <cstring>

#include "codec/form.hpp"
#include "host/json.hpp"
#include "host/versions.hpp"

namespace marks {
namespace {

// The scan of a large file starts its threads as the host starts its own: they run no Python code,
// and the C library's newer thread calls would raise the glibc the module needs.
bool start_scan_thread(void (*run)(void *), void *argument) {
  return PyThread_start_new_thread(run, argument) != PYTHREAD_INVALID_THREAD_ID;
}

// The marks file's bytes, scanned; taken where they are the writer's text of a document whose
// "frames" is an object `use` takes.
class CanonicalScan final : public BytesReader {
 public:
  explicit CanonicalScan(ScannedFrames use) : use_(use) {}

  bool take(PyObject *content, PyObject *json, const Constants &decoder) override {
    std::string_view bytes(PyBytes_AS_STRING(content), static_cast<std::size_t>(PyBytes_GET_SIZE(content)));
    // The scanned text stands for what json.loads reads and json.dumps writes again.
    ScanSplit split;
    split.start_thread = start_scan_thread;
    std::optional<CanonicalText> text =
        scan_canonical(bytes, text_of(Name::key_frames), std::min(decoder.deepest, dumps_deepest()), split);
    if (!text || !text->nested || (use_ == ScannedFrames::not_empty && text->nested->members.empty())) {
      return false;
    }
    scanned = ScannedMarks{Ref::new_ref(content), std::move(*text), Ref::new_ref(json),
                           Constants{decoder.nan.copy(), decoder.infinity.copy(),
                                     decoder.negative_infinity.copy(), decoder.deepest}};
    return true;
  }

  std::optional<ScannedMarks> scanned;

 private:
  ScannedFrames use_;
};

}  // namespace

LoadedForChange load_for_change(const Context &context, PlainPaths &paths, PyObject *product_id,
                                ScannedFrames use) {
  CanonicalScan scan(use);
  Ref document =
      load_unless_taken(context, paths, product_id, is_proven(FastPath::in_place) ? &scan : nullptr);
  if (!document) {
    return std::move(*scan.scanned);
  }
  return document;
}

FramesToChange::FramesToChange(const Context &context, LoadedForChange loaded) : context_(context) {
  if (ScannedMarks *scanned = std::get_if<ScannedMarks>(&loaded)) {
    scanned_ = std::move(*scanned);
    return;
  }
  document_ = std::move(std::get<Ref>(loaded));
  frames_ = getitem(document_.get(), context[Name::key_frames]);
}

bool FramesToChange::contains(PyObject *name) {
  if (std::optional<EncodedText> key = scanned_key(name)) {
    return member_of(key->bytes()).has_value();
  }
  return check(PySequence_Contains(frames_.get(), name)) != 0;
}

Ref FramesToChange::get(PyObject *name) {
  if (std::optional<EncodedText> key = scanned_key(name)) {
    std::optional<std::size_t> member = member_of(key->bytes());
    if (!member) {
      return none();
    }
    TextSpan value = scanned_frames().members[*member].value;
    if (bytes()[value.begin] == '{') {
      if (std::optional<Ref> record = parse_utf8_span_exactly(scanned_->content.get(), value.begin, value.end,
                                                              scanned_->decoder, keys_)) {
        edit_ = Edit::replace;
        member_ = *member;
        name_ = Ref::new_ref(name);
        record_ = record->copy();
        return std::move(*record);
      }
    }
    make_document();  // a record that is no object: its value is the document's
  }
  return call_method(frames_.get(), context_[Name::get], {name});
}

bool FramesToChange::pop(PyObject *name) {
  if (std::optional<EncodedText> key = scanned_key(name)) {
    std::optional<std::size_t> member = member_of(key->bytes());
    if (!member || scanned_frames().members[*member].value.text_in(bytes()) == "null") {
      return false;  // nothing is saved: the map need not lose the member
    }
    edit_ = Edit::remove;
    member_ = *member;
    name_ = Ref::new_ref(name);
    return true;
  }
  popped_ = call_method(frames_.get(), context_[Name::pop], {name, Py_None});
  return popped_.get() != Py_None;
}

void FramesToChange::set(PyObject *name, PyObject *record) {
  // A record is inserted after the last one: a scanned text without any gives its document.
  if (scanned_ && scanned_frames().members.empty()) {
    make_document();
  }
  if (scanned_key(name)) {
    edit_ = Edit::insert;
    name_ = Ref::new_ref(name);
    record_ = Ref::new_ref(record);
    return;
  }
  setitem(frames_.get(), name, record);
}

void FramesToChange::save(PyObject *product_id) {
  Ref function = context_.global(Name::save_function);
  if (scanned_ && context_.is_own_function(function.get(), marks::save)) {
    save_document(context_, product_id, *this);
    return;
  }
  call(function.get(), {product_id, document().get()});
}

std::optional<EncodedPieces> FramesToChange::encoded(int deepest) {
  std::string_view all = bytes();
  const ObjectSpans &frames = scanned_frames();
  EncodedPieces text;
  switch (edit_) {
    case Edit::replace: {
      std::optional<EncodedText> record = encode_exactly_at(record_.get(), frames.depth, deepest);
      if (!record) {
        return std::nullopt;
      }
      TextSpan value = frames.members[member_].value;
      text.add(all.substr(0, value.begin));
      text.add(std::move(*record));
      text.add(all.substr(value.end));
      break;
    }
    case Edit::insert: {
      std::optional<EncodedText> key = encode_key(name_.get());
      std::optional<EncodedText> record = encode_exactly_at(record_.get(), frames.depth, deepest);
      if (!key || !record) {
        return std::nullopt;
      }
      TextEdit insertion = frames.insertion();  // a scanned text that is added to has records
      text.add(all.substr(0, insertion.cut.begin));
      text.add(insertion.written);
      text.add(std::move(*key));
      text.add(form::key_separator);
      text.add(std::move(*record));
      text.add(all.substr(insertion.cut.end));
      break;
    }
    case Edit::remove: {
      TextEdit removal = frames.removal(member_);
      text.add(all.substr(0, removal.cut.begin));
      if (!removal.written.empty()) {
        text.add(removal.written);
      }
      text.add(all.substr(removal.cut.end));
      break;
    }
    case Edit::none: text.add(all); break;
  }
  return text;
}

Ref FramesToChange::document() {
  if (scanned_) {
    make_document();
  }
  return document_.copy();
}

std::optional<EncodedText> FramesToChange::scanned_key(PyObject *name) {
  if (!scanned_) {
    return std::nullopt;
  }
  std::optional<EncodedText> key = encode_key(name);
  if (!key) {
    make_document();
  }
  return key;
}

std::optional<bool> FramesToChange::contains_written(std::string_view key) const {
  if (!scanned_) {
    return std::nullopt;
  }
  return member_of(key).has_value();
}

std::optional<FramesToChange::WrittenKeys> FramesToChange::written_keys() const {
  if (!scanned_) {
    return std::nullopt;
  }
  return WrittenKeys{bytes(), scanned_frames().members};
}

std::optional<std::size_t> FramesToChange::member_of(std::string_view key) const {
  return scanned_frames().member_of(bytes(), key);
}

std::string_view FramesToChange::bytes() const {
  PyObject *content = scanned_->content.get();
  return {PyBytes_AS_STRING(content), static_cast<std::size_t>(PyBytes_GET_SIZE(content))};
}

void FramesToChange::make_document() {
  ScannedMarks scanned = std::move(*scanned_);
  scanned_.reset();
  document_ = document_of_bytes(context_, scanned.json.get(), scanned.decoder, scanned.content.get(), keys_);
  frames_ = getitem(document_.get(), context_[Name::key_frames]);
  switch (edit_) {
    case Edit::replace:
    case Edit::insert: setitem(frames_.get(), name_.get(), record_.get()); break;
    case Edit::remove: check(PyObject_DelItem(frames_.get(), name_.get())); break;
    case Edit::none: break;
  }
}

}  // namespace marks
