// Taking a frame into the store under a safe name that nothing in the store uses yet:
//
//     with _locked_update(product_id, create=True):
//         data = _document_to_change(product_id); frames = data["frames"]
//         d = frames_dir(product_id); d.mkdir(parents=True, exist_ok=True)
//         name = _safe_name(filename); stem, dot, ext = name.rpartition(".")
//         if not dot: stem, ext = name, "png"
//         while name in frames or (path := d / name).exists() or path.is_symlink():
//             name = f"{stem}_{n}.{ext}"; n += 1
//         _write_new_file(path, image_bytes)
//         frames[name] = {"points": [], "reviewed": bool(reviewed)}; _save(product_id, data)
//
// Ordinary store logic. May use: the module namespace (through Context), the store's shared
// reads and update, the Python-semantics helpers, host recognition's PlainPaths, the writer's key
// text.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec/writer.hpp"
#include "store/change.hpp"

namespace marks {
namespace {

// `load` reports an unusable marks file as the empty document; saving a change built on that
// would replace every record in the file. So an empty result is checked against the file: an
// unusable file is refused, and a file that reads well now (the first read failed on a passing
// I/O error) is the document to change.
Ref document_to_change(const Context &context, PlainPaths &paths, PyObject *product_id, Ref loaded) {
  if (truthy(getitem(loaded.get(), context[Name::key_frames]).get())) {
    return loaded;
  }
  Ref path = context.call_global(Name::marks_path, {product_id});
  if (!paths.exists_before_read(path.get())) {
    return loaded;
  }
  Ref cause;
  try {
    Ref reread = read_document(context, paths, path.get());
    if (is_document(context, reread.get())) {
      return truthy(getitem(reread.get(), context[Name::key_frames]).get()) ? std::move(reread)
                                                                            : std::move(loaded);
    }
  } catch (PyError &) {
    if (!is_unusable_file_error(context)) {
      throw;
    }
    PendingError pending;
    cause = std::move(pending.details()[1]);
  }
  Ref message =
      Ref::steal(PyUnicode_FromFormat("marks file is unusable and will not be overwritten: %S", path.get()));
  Ref error_type = context.global(Name::builtin_value_error);
  raise_made(call(error_type.get(), {message.get()}).get(), cause.get());
}

// A candidate not taken by a record is taken by any directory entry, a link included.
bool is_an_entry(const Context &context, PlainPaths &paths, PyObject *name, PyObject *directory, Ref &path) {
  path = true_divide(directory, name);
  return paths.exists(path.get()) || truthy(call_method(path.get(), context[Name::is_symlink]).get());
}

// All of the str `part` into the new str `joined`, from its index `at`.
void copy_characters(PyObject *joined, Py_ssize_t at, PyObject *part) {
  if (PyUnicode_CopyCharacters(joined, at, part, 0, PyUnicode_GET_LENGTH(part)) < 0) {
    throw PyError{};
  }
}

// The str an f-string joins of the str `stem`, "_", `digits`, "." and the str `extension`: a new
// one of the widest kind among its pieces.
Ref joined_name(PyObject *stem, std::string_view digits, PyObject *extension) {
#if PY_VERSION_HEX < 0x030C0000
  check(PyUnicode_READY(stem));  // a str of the old, wide-character form is made ready to be read
  check(PyUnicode_READY(extension));
#endif
  Py_ssize_t stem_length = PyUnicode_GET_LENGTH(stem);
  Py_ssize_t extension_length = PyUnicode_GET_LENGTH(extension);
  Py_ssize_t length = stem_length + 2 + static_cast<Py_ssize_t>(digits.size()) + extension_length;
  Py_UCS4 widest =
      std::max({PyUnicode_MAX_CHAR_VALUE(stem), PyUnicode_MAX_CHAR_VALUE(extension), Py_UCS4{0x7f}});
  Ref name = Ref::steal(PyUnicode_New(length, widest));
  copy_characters(name.get(), 0, stem);
  int kind = PyUnicode_KIND(name.get());
  void *data = PyUnicode_DATA(name.get());
  Py_ssize_t at = stem_length;
  PyUnicode_WRITE(kind, data, at++, '_');
  for (char digit : digits) {
    PyUnicode_WRITE(kind, data, at++, static_cast<Py_UCS4>(digit));
  }
  PyUnicode_WRITE(kind, data, at++, '.');
  copy_characters(name.get(), at, extension);
  return name;
}

// format(part, ""), as an f-string's replacement field without a format spec takes it.
Ref formatted(PyObject *part) {
  if (PyUnicode_CheckExact(part)) {
    return Ref::new_ref(part);
  }
  outside_code_may_run();
  return Ref::steal(PyObject_Format(part, nullptr));
}

// The names an upload tries after its own, f"{stem}_{n}.{ext}" for n = 1, 2, ...; on scanned
// frames, where stem and ext are keys the writer writes, told apart by their key text, which is
// the stem's and the extension's around the number, so that no str is made for a record's name.
// The first few are looked up one by one; a long walk reads the numbers of all records' keys
// once, which takes their text in order rather than one record's at a random place per name.
class NumberedNames {
 public:
  NumberedNames(FramesToChange &frames, PyObject *stem, PyObject *extension)
      : frames_(frames), stem_(Ref::new_ref(stem)), extension_(Ref::new_ref(extension)) {
    if (!PyUnicode_CheckExact(stem) || !PyUnicode_CheckExact(extension) || !frames.written_keys()) {
      return;  // frames that are the document's stay so
    }
    std::optional<EncodedText> stem_key = encode_key(stem);
    std::optional<EncodedText> extension_key = encode_key(extension);
    if (!stem_key || !extension_key) {
      return;
    }
    std::string_view before = stem_key->bytes();
    std::string_view after = extension_key->bytes();
    before.remove_suffix(1);  // the closing quote
    after.remove_prefix(1);   // the opening quote
    prefix_size_ = before.size() + 1;
    key_.reserve(prefix_size_ + digits_room + 1 + after.size());
    key_.append(before).append(1, '_');
    after_.reserve(1 + after.size());
    after_.append(1, '.').append(after);
  }

  // Takes up name `n` (one more than the name before): whether it is a record's, where its key
  // text tells.
  std::optional<bool> take(Py_ssize_t n) {
    n_ = n;
    if (prefix_size_ == 0) {
      return std::nullopt;
    }
    if (!numbered_records_.empty() || reads_numbers_at(n)) {
      if (static_cast<std::size_t>(n) < numbered_records_.size()) {
        return numbered_records_[static_cast<std::size_t>(n)] != 0;
      }
    }
    key_.resize(prefix_size_);
    key_.append(digits()).append(after_);
    return frames_.contains_written(key_);
  }

  // f"{stem}_{n}.{ext}" of the name taken up.
  Ref name() {
    Ref stem = formatted(stem_.get());
    Ref extension = formatted(extension_.get());
    return joined_name(stem.get(), digits(), extension.get());
  }

 private:
  static constexpr std::size_t digits_room = 20;  // the most a Py_ssize_t's decimal digits take
  // About what one name looked up costs, in records' keys whose numbers are read.
  static constexpr std::size_t reads_per_lookup = 32;

  std::string_view digits() {
    std::size_t size =
        static_cast<std::size_t>(std::to_chars(digits_, digits_ + digits_room, n_).ptr - digits_);
    return {digits_, size};
  }

  // Whether the records' numbers are read, now that the walk has come to name `n`: once the
  // lookups have cost about as much as reading them all.
  bool reads_numbers_at(Py_ssize_t n) {
    std::optional<FramesToChange::WrittenKeys> keys = frames_.written_keys();
    if (!keys || static_cast<std::size_t>(n) * reads_per_lookup < keys->members.size() || numbers_unread_) {
      return false;
    }
    try {
      numbered_records_.assign(keys->members.size() + 2, false);
    } catch (const std::bad_alloc &) {
      numbers_unread_ = true;  // the walk goes on with lookups, which need no memory
      return false;
    }
    read_numbers(*keys);
    return true;
  }

  // numbered_records_[n], for n up to one past the number of records (as far as a walk through
  // records alone goes): whether f"{stem}_{n}.{ext}" is a record's name, which its key text is
  // exactly when it is the stem's key text and "_", a number in decimal without a leading zero,
  // and "." and the extension's.
  void read_numbers(const FramesToChange::WrittenKeys &keys) {
    std::string_view before(key_.data(), prefix_size_);
    std::string_view after = after_;
    for (const MemberSpan &member : keys.members) {
      std::size_t size = member.key.size();
      const char *key = keys.bytes.data() + member.key.begin;
      if (size <= before.size() + after.size() || std::memcmp(key, before.data(), before.size()) != 0 ||
          std::memcmp(key + size - after.size(), after.data(), after.size()) != 0) {
        continue;
      }
      const char *digit = key + before.size();
      const char *end = key + size - after.size();
      if (*digit == '0' || end - digit >= static_cast<std::ptrdiff_t>(digits_room) - 1) {
        continue;  // no number of a name, or one past any record's count
      }
      std::size_t number = 0;
      for (; digit != end && static_cast<unsigned char>(*digit - '0') <= 9; ++digit) {
        number = number * 10 + static_cast<std::size_t>(*digit - '0');
      }
      if (digit == end && number < numbered_records_.size()) {
        numbered_records_[number] = true;
      }
    }
  }

  FramesToChange &frames_;
  Ref stem_;
  Ref extension_;
  Py_ssize_t n_ = 0;
  char digits_[digits_room];
  // The key text of the name taken up: the stem's without its closing quote and "_" (prefix_size_
  // bytes, none where names are not told apart by their key text), the digits, then after_: "."
  // and the extension's text without its opening quote.
  std::string key_;
  std::size_t prefix_size_ = 0;
  std::string after_;
  std::vector<unsigned char> numbered_records_;  // once read
  bool numbers_unread_ = false;                  // for want of memory
};

// Between candidates, as a Python loop's jump back does: the handlers of signals that arrived run,
// and may raise. Every few candidates, which a handler cannot tell from every one: those that are
// records take a few nanoseconds each, and the others run pathlib's code.
constexpr Py_ssize_t names_between_signal_checks = 16;
void handle_signals() {
  outside_code_may_run();
  check(PyErr_CheckSignals());
}

// Writes the image by exclusive creation, so that no existing file or link is ever written through.
void write_new_file(const Context &context, PyObject *path, PyObject *image_bytes) {
  Ref view = call_builtin(context, Name::builtin_memoryview, {image_bytes},
                          [&] { return Ref::steal(PyMemoryView_FromObject(image_bytes)); });
  Ref file = call_method(path, context[Name::open], {},
                         {{context[Name::mode], context[Name::exclusive_binary_mode]}});
  try {
    call_method(file.get(), context[Name::write], {view.get()});
  } catch (PyError &) {
    PendingError pending;
    try {
      call_method(file.get(), context[Name::close]);
    } catch (PyError &) {
      pending.raise_as_context_of_current();
    }
    pending.raise();
  }
  call_method(file.get(), context[Name::close]);
}

}  // namespace

Ref add_frame(const Context &context, Args args) {
  Arguments<signatures::add_frame> arguments(args);
  PyObject *product_id = arguments.get<"product_id">();
  auto body = [&] {
    // One verdict on the paths of the whole change, checked again after any call that may run other code.
    PlainPaths paths(context);
    LoadedForChange loaded = load_for_change(context, paths, product_id, ScannedFrames::not_empty);
    if (Ref *document = std::get_if<Ref>(&loaded)) {
      *document = document_to_change(context, paths, product_id, std::move(*document));
    }
    FramesToChange frames(context, std::move(loaded));
    Ref directory = context.call_global(Name::frames_dir, {product_id});
    call_method(directory.get(), context[Name::mkdir], {},
                {{context[Name::parents], Py_True}, {context[Name::exist_ok], Py_True}});
    Ref name = context.call_global(Name::safe_name, {arguments.get<"filename">()});
    Ref dot = text(".");
    Ref parts = unpack(call_method(name.get(), context[Name::rpartition], {dot.get()}).get(), 3);
    Ref stem = Ref::new_ref(PyTuple_GET_ITEM(parts.get(), 0));
    Ref extension = Ref::new_ref(PyTuple_GET_ITEM(parts.get(), 2));
    if (!truthy(PyTuple_GET_ITEM(parts.get(), 1))) {
      stem = name.copy();
      extension = Ref::new_ref(context[Name::default_extension]);
    }
    Ref path;
    if (frames.contains(name.get()) || is_an_entry(context, paths, name.get(), directory.get(), path)) {
      NumberedNames numbered(frames, stem.get(), extension.get());
      for (Py_ssize_t n = 1;; ++n) {
        if (n % names_between_signal_checks == 0) {
          handle_signals();
        }
        std::optional<bool> is_record = numbered.take(n);
        if (is_record == true) {
          continue;
        }
        name = numbered.name();
        if (!is_record && frames.contains(name.get())) {  // a name its key text could not tell of
          continue;
        }
        if (!is_an_entry(context, paths, name.get(), directory.get(), path)) {
          break;
        }
      }
    }
    write_new_file(context, path.get(), arguments.get<"image_bytes">());
    Ref record = new_dict();
    check(PyDict_SetItem(record.get(), context[Name::key_points], new_list().get()));
    check(PyDict_SetItem(record.get(), context[Name::key_reviewed],
                         to_bool(context, arguments.get<"reviewed">()).get()));
    frames.set(name.get(), record.get());
    frames.save(product_id);
    return name;
  };
  return locked_update(context, product_id, StoreAccess::create, body);
}

}  // namespace marks
