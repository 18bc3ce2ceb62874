// The marks document as the reference store reads and writes it:
//
//     def _empty():
//         return {"schema": SCHEMA, "frames": {}}
//
//     def load(product_id):
//         path = marks_path(product_id)
//         if not path.exists():
//             return _empty()
//         try:
//             data = json.loads(path.read_text(encoding="utf-8"))
//         except (OSError, json.JSONDecodeError):
//             return _empty()
//         if not isinstance(data, dict) or "frames" not in data:
//             return _empty()
//         return data
//
//     def _save(product_id, data):
//         path = marks_path(product_id)
//         path.parent.mkdir(parents=True, exist_ok=True)
//         tmp = path.with_suffix(".json.tmp")
//         tmp.write_text(json.dumps(data, ensure_ascii=False, indent=2), encoding="utf-8")
//         tmp.replace(path)
//
// The reading retries a stale file handle (see below); `Mark.as_dict` lives here as well.
// May use: the module namespace, the codec, host recognition (json, pathlib), the system calls.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "codec/utf8.hpp"
#include "codec/writer.hpp"
#include "host/json.hpp"
#include "host/paths.hpp"
#include "host/versions.hpp"
#include "host/write_path.hpp"
#include "store/store.hpp"
#include "system/system.hpp"

namespace marks {
namespace {

// `json.loads(text)` through the module's json; `decoder` holds the standard library decoder's
// constants when it is that decoder (nullptr otherwise), whose keys are then shared with `keys`.
Ref parse_text(const Context &context, PyObject *json, const Constants *decoder, PyObject *text,
               KeyCache &keys) {
  if (decoder) {
    if (std::optional<Ref> parsed = parse_exactly(text, *decoder, keys)) {
      return std::move(*parsed);
    }
  }
  return call_method(json, context[Name::loads], {text});
}

// The text `read_text` makes of the bytes: strict UTF-8 with universal newlines.
Ref decode_as_text(PyObject *content) {
  const char *bytes = PyBytes_AS_STRING(content);
  Py_ssize_t size = PyBytes_GET_SIZE(content);
  Ref decoded = decoded_by_host({bytes, static_cast<std::size_t>(size)});
  if (std::memchr(bytes, '\r', static_cast<std::size_t>(size)) == nullptr) {
    return decoded;
  }
  Ref line_feed = text("\n");
  Ref crlf_translated = Ref::steal(PyUnicode_Replace(decoded.get(), text("\r\n").get(), line_feed.get(), -1));
  return Ref::steal(PyUnicode_Replace(crlf_translated.get(), text("\r").get(), line_feed.get(), -1));
}

}  // namespace

Ref mark_as_dict(const Context &context, Args args) {
  Arguments<signatures::as_dict> arguments(args);
  Ref result = new_dict();
  Ref ndigits = integer(1);
  // {"x": round(float(self.x), 1), "y": ..., "r": ...}
  for (Name field : {Name::mark_x, Name::mark_y, Name::mark_r}) {
    Context::Builtin round = context.builtin(Name::builtin_round);
    Context::Builtin to_float = context.builtin(Name::builtin_float);
    Ref value = getattr(arguments.get<"self">(), context[field]);
    Ref number =
        to_float.own ? Ref::steal(PyNumber_Float(value.get())) : call(to_float.object.get(), {value.get()});
    Ref rounded = round.own && PyFloat_CheckExact(number.get())
                      ? call_method(number.get(), context[Name::round], {ndigits.get()})
                      : call(round.object.get(), {number.get(), ndigits.get()});
    check(PyDict_SetItem(result.get(), context[field], rounded.get()));
  }
  return result;
}

Ref empty_document(const Context &context, Args) {
  Ref document = new_dict();
  check(PyDict_SetItem(document.get(), context[Name::key_schema], context.global(Name::schema_global).get()));
  check(PyDict_SetItem(document.get(), context[Name::key_frames], new_dict().get()));
  return document;
}

bool is_unusable_file_error(const Context &context) {
  PendingError pending;
  Ref os_error;
  Ref decode_error;
  try {
    os_error = context.global(Name::builtin_os_error);
    decode_error = getattr(context.global(Name::json_module).get(), context[Name::decode_error]);
    if (!PyExceptionClass_Check(os_error.get()) || !PyExceptionClass_Check(decode_error.get())) {
      PyErr_SetString(PyExc_TypeError,
                      "catching classes that do not inherit from BaseException is not allowed");
      throw PyError{};
    }
  } catch (PyError &) {
    pending.raise_as_context_of_current();
  }
  bool unusable = pending.matches(os_error.get()) || pending.matches(decode_error.get());
  pending.restore();
  return unusable;
}

namespace {

// Whether `isinstance(parsed, dict)` is the interpreter's own test of a dict.
bool tests_dicts_plainly(const Context &context) {
  return context.builtin(Name::builtin_isinstance).own && context.builtin(Name::builtin_dict).own;
}

}  // namespace

bool is_document(const Context &context, PyObject *parsed) {
  Context::Builtin is_instance = context.builtin(Name::builtin_isinstance);
  Context::Builtin dict = context.builtin(Name::builtin_dict);
  bool is_dict = is_instance.own && dict.own
                     ? PyDict_Check(parsed)
                     : truthy(call(is_instance.object.get(), {parsed, dict.object.get()}).get());
  return is_dict && check(PySequence_Contains(parsed, context[Name::key_frames]));
}

namespace {

// ESTALE on opening or reading the marks file means the name now names a newer file: another
// client renamed its save over the file this client still had for the name. The read is made
// again at once, then after 5 ms, doubling: the eleven reads span 2.6 s, past the two seconds for
// which a GlusterFS client can keep naming the old file by default (its cached lookup lives one
// second, and FUSE's entry taken from it just before it expired one more). A handle that stays
// stale beyond that is left to the caller like any other unreadable file.
constexpr int stale_handle_reads = 11;

bool is_stale_handle_error() {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) {
    return false;
  }
  PendingError pending;
  Ref error = std::move(pending.details()[1]);
  bool stale = false;
  if (PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject *>(PyExc_OSError))) {
    PyObject *number = reinterpret_cast<PyOSErrorObject *>(error.get())->myerrno;
    stale = number != nullptr && PyLong_CheckExact(number) && PyLong_AsLong(number) == ESTALE;
    PyErr_Clear();  // a number past the range of long is no ESTALE
  }
  pending.restore();
  return stale;
}

// `read` (the text or the bytes of the marks file), again after a stale file handle.
template <typename Read>
auto read_past_stale_handles(Read read) {
  for (int reads = 1;; ++reads) {
    try {
      return read();
    } catch (PyError &) {
      if (reads == stale_handle_reads || !is_stale_handle_error()) {
        throw;
      }
      PyErr_Clear();
    }
    if (reads > 1) {
      long milliseconds = 5L << (reads - 2);
      system::pause_for(milliseconds);
      check(PyErr_CheckSignals());
    }
  }
}

// The marks file at `path` read and parsed as `load` does; where its bytes are read with the
// standard decoder, `reader` may take them instead (no document is then made: an empty Ref).
Ref read_document_unless_taken(const Context &context, PlainPaths &paths, PyObject *path,
                               BytesReader *reader) {
  if (!paths.reads_plainly(path)) {
    Ref content = read_past_stale_handles([&] {
      return call_method(path, context[Name::read_text], {},
                         {{context[Name::encoding], context[Name::utf8_encoding]}});
    });
    Ref json = context.global(Name::json_module);
    std::optional<Constants> decoder = paths.decoder(json.get());
    KeyCache keys;
    return parse_text(context, json.get(), decoder ? &*decoder : nullptr, content.get(), keys);
  }
  Ref content = read_past_stale_handles([&] { return system::read_whole_file(path); });
  Ref json;
  try {
    json = context.global(Name::json_module);
  } catch (PyError &) {
    // read_text would have failed on bytes that are no UTF-8 before json was looked up.
    PendingError pending;
    decode_as_text(content.get());
    pending.raise();
  }
  std::optional<Constants> decoder = paths.decoder(json.get());
  if (!decoder) {
    KeyCache keys;
    return parse_text(context, json.get(), nullptr, decode_as_text(content.get()).get(), keys);
  }
  // A reader that takes the bytes makes no document for `load`'s test of its shape to see.
  if (reader != nullptr && tests_dicts_plainly(context) &&
      reader->take(content.get(), json.get(), *decoder)) {
    return Ref();
  }
  KeyCache keys;
  return document_of_bytes(context, json.get(), *decoder, content.get(), keys);
}

Ref load_document_unless_taken(const Context &context, PlainPaths &paths, PyObject *product_id,
                               BytesReader *reader) {
  Ref path = context.call_global(Name::marks_path, {product_id});
  if (!paths.exists_before_read(path.get())) {
    return context.call_global(Name::empty_function, {});
  }
  Ref document;
  try {
    document = read_document_unless_taken(context, paths, path.get(), reader);
  } catch (PyError &) {
    if (!is_unusable_file_error(context)) {
      throw;
    }
    PyErr_Clear();
    return context.call_global(Name::empty_function, {});
  }
  if (document && !is_document(context, document.get())) {
    return context.call_global(Name::empty_function, {});
  }
  return document;
}

// The frames of a plain document, as the sink makes them, in place of the document.
class FramesOfBytes final : public BytesReader {
 public:
  FramesOfBytes(const Context &context, FrameSink &sink) : context_(context), sink_(sink) {}
  bool take(PyObject *content, PyObject *, const Constants &decoder) override {
    if (!sink_.calls_own_builtins(context_)) {
      return false;
    }
    std::optional<Ref> read = read_frames(context_, content, decoder, sink_);
    if (read) {
      frames = std::move(*read);
    }
    return read.has_value();
  }
  Ref frames;

 private:
  const Context &context_;
  FrameSink &sink_;
};

// The UTF-8 text of a document that `_save` writes.
class WholeDocument final : public SavedDocument {
 public:
  explicit WholeDocument(PyObject *document) : document_(document) {}
  std::optional<EncodedPieces> encoded(int deepest) override {
    std::optional<EncodedText> text = encode_exactly(document_, deepest);
    if (!text) {
      return std::nullopt;
    }
    EncodedPieces pieces;
    pieces.add(std::move(*text));
    return pieces;
  }
  Ref document() override { return Ref::new_ref(document_); }

 private:
  PyObject *document_;
};

// `temporary.write_text(json.dumps(data, ensure_ascii=False, indent=2), encoding="utf-8")` and
// `temporary.replace(path)` through the module's json; the encoder's bytes are written directly
// where the write is pathlib's and io's own, and renamed directly where replace is pathlib's and
// os's own by then.
void write_document(const Context &context, PyObject *temporary, PyObject *path, SavedDocument &data) {
  Ref json = context.global(Name::json_module);
  PlainWrite plain(context, json.get(), temporary, path);  // the save's one verdict on the host's code
  std::optional<Ref> content;
  if (plain.encodes()) {
    if (std::optional<EncodedPieces> encoded = data.encoded(dumps_deepest())) {
      if (plain.writes()) {
        system::write_text(temporary, encoded->pieces());
        if (plain.replaces()) {
          system::replace(temporary, path);
          plain.make_replaced_path();
        } else {
          call_method(temporary, context[Name::replace], {path});
        }
        return;
      }
      content = encoded->text();
    }
  }
  if (!content) {
    Ref indent = integer(2);
    content = call_method(json.get(), context[Name::dumps], {data.document().get()},
                          {{context[Name::ensure_ascii], Py_False}, {context[Name::indent], indent.get()}});
  }
  call_method(temporary, context[Name::write_text], {content->get()},
              {{context[Name::encoding], context[Name::utf8_encoding]}});
  call_method(temporary, context[Name::replace], {path});
}

}  // namespace

void EncodedPieces::add(std::string_view bytes) { pieces_.push_back(bytes); }

void EncodedPieces::add(EncodedText text) {
  pieces_.push_back(text.bytes());
  buffers_.push_back(std::move(text));
}

Ref EncodedPieces::text() const {
  std::size_t size = 0;
  for (std::string_view piece : pieces_) {
    size += piece.size();
  }
  std::string joined;
  joined.reserve(size);
  for (std::string_view piece : pieces_) {
    joined.append(piece);
  }
  return decoded_by_host(joined);
}

Ref document_of_bytes(const Context &context, PyObject *json, const Constants &decoder, PyObject *content,
                      KeyCache &keys) {
  if (std::optional<Ref> parsed = parse_utf8_exactly(content, decoder, keys)) {
    return std::move(*parsed);
  }
  return parse_text(context, json, &decoder, decode_as_text(content).get(), keys);
}

Ref read_document(const Context &context, PlainPaths &paths, PyObject *path) {
  return read_document_unless_taken(context, paths, path, nullptr);
}

Ref load(const Context &context, Args args) {
  Arguments<signatures::load> arguments(args);
  PlainPaths paths(context);
  return load_document_unless_taken(context, paths, arguments.get<"product_id">(), nullptr);
}

Ref load_unless_taken(const Context &context, PlainPaths &paths, PyObject *product_id, BytesReader *reader) {
  Ref function = context.global(Name::load_function);
  if (!context.is_own_function(function.get(), load)) {
    return call(function.get(), {product_id});
  }
  return load_document_unless_taken(context, paths, product_id, reader);
}

FramesRead load_frames_with(const Context &context, PlainPaths &paths, PyObject *product_id,
                            FrameSink &sink) {
  FramesOfBytes reader(context, sink);
  Ref document =
      load_unless_taken(context, paths, product_id, is_proven(FastPath::frame_reads) ? &reader : nullptr);
  return {std::move(document), std::move(reader.frames)};
}

void save_document(const Context &context, PyObject *product_id, SavedDocument &data) {
  Ref path = context.call_global(Name::marks_path, {product_id});
  call_method(getattr(path.get(), context[Name::parent]).get(), context[Name::mkdir], {},
              {{context[Name::parents], Py_True}, {context[Name::exist_ok], Py_True}});
  Ref temporary = call_method(path.get(), context[Name::with_suffix], {context[Name::temporary_suffix]});
  write_document(context, temporary.get(), path.get(), data);
}

Ref save(const Context &context, Args args) {
  Arguments<signatures::save> arguments(args);
  WholeDocument data(arguments.get<"data">());
  save_document(context, arguments.get<"product_id">(), data);
  return none();
}

}  // namespace marks
