// The schema-aware read of a marks file, over the codec's streaming interface: the frames of
//
//     load(product_id)["frames"]
//
// each record made at once into what the operation keeps of it (`FrameSink`), with no document
// built. Only a plain document is read so: one object holding one "frames" object of objects,
// each frame name once. Anything else is read whole, as `load` reads it.
// May use: the codec's reader and slot table, the module's interned names.
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/reader.hpp"
#include "codec/slot_table.hpp"
#include "store/store.hpp"

namespace marks {
namespace {

using Utf8Parser = Parser<Py_UCS1, true>;

// Whether the key the reader made (an exact str) is the text of the interned `name`: the same
// kind, length and units, as str equality compares them.
bool is_same_text(PyObject *key, PyObject *name) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(key);
  int kind = PyUnicode_KIND(key);
  return key == name ||
         (length == PyUnicode_GET_LENGTH(name) && kind == static_cast<int>(PyUnicode_KIND(name)) &&
          std::memcmp(PyUnicode_DATA(key), PyUnicode_DATA(name), static_cast<std::size_t>(length) * kind) ==
              0);
}

// One of the interned names the keys the reader makes are compared with. The reader hands out one
// key object for the equal short keys of a text, so the key found equal last is told again by its
// identity.
class KnownName {
 public:
  explicit KnownName(PyObject *name) : name_(name) {}
  bool is(PyObject *key) {
    if (key == last_equal_.get()) {
      return true;
    }
    if (!is_same_text(key, name_)) {
      return false;
    }
    last_equal_ = Ref::new_ref(key);
    return true;
  }

 private:
  PyObject *name_;
  Ref last_equal_;
};

// The keys of a record and of a mark that the read takes.
struct RecordKeys {
  explicit RecordKeys(const Context &names)
      : points(names[Name::key_points]),
        reviewed(names[Name::key_reviewed]),
        x(names[Name::mark_x]),
        y(names[Name::mark_y]) {}
  KnownName points;
  KnownName reviewed;
  KnownName x;
  KnownName y;
};

// The "points" array here as the tuple of each point's last "x" and "y", where every point is an
// object whose "x" and "y" are numbers (what reading them again as a list would hold); nothing
// otherwise, with the reading back where it was. `numbers` holds them on the way, empty before
// and after: one buffer serves every record.
std::optional<Ref> read_coordinates(Utf8Parser &parser, int depth, RecordKeys &keys,
                                    std::vector<Ref> &numbers) {
  const Py_UCS1 *start = parser.position();
  auto is_number = [](const std::optional<Ref> &value) {
    return value && (PyFloat_CheckExact(value->get()) || PyLong_CheckExact(value->get()));
  };
  struct Emptied {  // on every way out, its numbers released into the tuple or freed
    std::vector<Ref> &numbers;
    ~Emptied() { numbers.clear(); }
  } emptied{numbers};
  bool taken = parser.array_items(depth + 1, [&] {
    if (!parser.next_is('{')) {
      return false;
    }
    std::optional<Ref> x;
    std::optional<Ref> y;
    bool point_taken = parser.object_members(depth + 2, [&](PyObject *key) {
      for (auto [axis, value] : {std::pair{&keys.x, &x}, std::pair{&keys.y, &y}}) {
        if (axis->is(key)) {
          *value = parser.value(depth + 2);
          return is_number(*value);
        }
      }
      return parser.skip(depth + 2);
    });
    if (!point_taken || !x || !y) {
      return false;
    }
    numbers.push_back(std::move(*x));
    numbers.push_back(std::move(*y));
    return true;
  });
  if (!taken) {
    parser.rewind(start);
    return std::nullopt;
  }
  Ref coordinates = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(numbers.size())));
  for (std::size_t index = 0; index < numbers.size(); ++index) {
    PyTuple_SET_ITEM(coordinates.get(), static_cast<Py_ssize_t>(index), numbers[index].release());
  }
  if (!numbers.empty()) {
    PyObject_GC_UnTrack(coordinates.get());
  }
  return coordinates;
}

// A record's "points"; an array is read as its length only (a list of that many None) when the
// sink only counts points, and as its coordinates where the sink keeps those and they are plain
// (read through `numbers`, see read_coordinates). Nothing where the text is not taken.
std::optional<Ref> read_points(Utf8Parser &parser, int depth, RecordKeys &keys, FrameSink &sink,
                               std::vector<Ref> &numbers) {
  if (!parser.next_is('[')) {
    return parser.value(depth);
  }
  if (sink.keeps_coordinates()) {
    std::optional<Ref> coordinates = read_coordinates(parser, depth, keys, numbers);
    return coordinates ? std::move(coordinates) : parser.value(depth);
  }
  if (!sink.counts_points()) {
    return parser.value(depth);
  }
  Py_ssize_t count = 0;
  bool taken = parser.array_items(depth + 1, [&] {
    ++count;
    return parser.skip(depth + 1);
  });
  if (!taken) {
    return std::nullopt;
  }
  Ref placeholders = Ref::steal(PyList_New(count));
  for (Py_ssize_t index = 0; index < count; ++index) {
    PyList_SET_ITEM(placeholders.get(), index, Py_NewRef(Py_None));
  }
  return placeholders;
}

// The frame names read so far, told apart as the strs json.loads makes of them compare: a plain
// name by its bytes, which are equal where the strs are; a name with escapes by the UTF-8 of its
// str, or, where that str holds a lone surrogate and so has none, by the str itself.
class NamesRead {
 public:
  // Whether the plain name of the UTF-8 bytes `text`, which outlive the reading, is new.
  bool add(std::string_view text) {
    std::uint32_t tag = tag_of(text);
    if (slots_.empty()) {
      slots_.grow(64);
    }
    std::size_t slot = slots_.probe(tag, [&](std::size_t index) { return texts_[index] == text; });
    if (!slots_.is_free(slot)) {
      return false;
    }
    if (texts_.size() == SlotTable::max_items) {
      throw std::bad_alloc();
    }
    texts_.push_back(text);
    if (4 * texts_.size() > 3 * slots_.size()) {  // at most three quarters full
      slots_.grow(2 * slots_.size());
      slot = slots_.free_slot(tag);
    }
    slots_.put(slot, tag, texts_.size() - 1);
    return true;
  }

  // Whether the name of the str `name` (made of a name with escapes) is new.
  bool add_made(PyObject *name) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text != nullptr) {
      made_.push_back(Ref::new_ref(name));  // keeps its UTF-8
      return add({text, static_cast<std::size_t>(size)});
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      throw PyError{};
    }
    PyErr_Clear();
    if (!unencodable_) {
      unencodable_ = Ref::steal(PySet_New(nullptr));
    }
    int found = PySet_Contains(unencodable_.get(), name);
    if (found < 0) {
      throw PyError{};
    }
    check(PySet_Add(unencodable_.get(), name));
    return found == 0;
  }

 private:
  static std::uint32_t tag_of(std::string_view text) {
    constexpr std::uint64_t multiplier = 0x9e3779b97f4a7c15u;
    std::uint64_t hash = text.size();
    std::size_t at = 0;
    for (; text.size() - at >= 8; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, 8);
      hash = (hash ^ word) * multiplier;
      hash ^= hash >> 29;
    }
    std::uint64_t rest = 0;
    std::memcpy(&rest, text.data() + at, text.size() - at);
    hash = (hash ^ rest) * multiplier;
    return static_cast<std::uint32_t>(hash >> 32);
  }

  SlotTable slots_;
  std::vector<std::string_view> texts_;
  std::vector<Ref> made_;
  Ref unencodable_;
};

// The "frames" object: each record's last "points" and "reviewed" handed to the sink. Nothing
// where the text is not taken or the sink leaves a record. For a sink that keeps no names the
// names are told apart without a str each, and the dict given back is empty, the sink having
// counted what it holds.
std::optional<Ref> read_records(Utf8Parser &parser, int depth, const Context &names, FrameSink &sink) {
  Ref made = new_dict();
  PyObject *frames = made.get();
  RecordKeys keys(names);
  std::vector<Ref> numbers;
  auto read_record = [&](PyObject *name) -> std::optional<Ref> {
    if (!parser.next_is('{')) {
      return std::nullopt;
    }
    std::optional<Ref> points;
    std::optional<Ref> reviewed;
    bool record_taken = parser.object_members(depth + 1, [&](PyObject *key) {
      if (keys.points.is(key)) {
        points = read_points(parser, depth + 1, keys, sink, numbers);
        return points.has_value();
      }
      if (keys.reviewed.is(key)) {
        reviewed = parser.value(depth + 1);
        return reviewed.has_value();
      }
      return parser.skip(depth + 1);
    });
    auto held = [](const std::optional<Ref> &value) { return value ? value->get() : nullptr; };
    return record_taken ? sink.make(name, held(points), held(reviewed)) : std::nullopt;
  };
  if (!sink.keeps_names()) {
    // A name that comes again leaves the file to be read whole, as below.
    NamesRead names_read;
    bool taken = parser.object_members_by_text(depth, [&](std::string_view text, PyObject *name) {
      return read_record(nullptr) && (name == nullptr ? names_read.add(text) : names_read.add_made(name));
    });
    return taken ? std::optional<Ref>(std::move(made)) : std::nullopt;
  }
  bool taken = parser.object_members(depth, [&](PyObject *name) {
    std::optional<Ref> value = read_record(name);
    if (!value) {
      return false;
    }
    // A name that comes again leaves the file to be read whole, as json.loads keeps its last
    // record. The size tells it, not the value held: a sink may make the same object of each.
    Py_ssize_t size = PyDict_GET_SIZE(frames);
    if (PyDict_SetDefault(frames, name, value->get()) == nullptr) {
      throw PyError{};
    }
    return PyDict_GET_SIZE(frames) > size;
  });
  if (!taken) {
    return std::nullopt;
  }
  return made;
}

}  // namespace

std::optional<Ref> read_frames(const Context &names, PyObject *content, const Constants &constants,
                               FrameSink &sink) {
  // Inside the pause the codec's convention holds: an empty Ref is a text not taken.
  Ref frames = parse_paused([&] {
    Utf8Parser parser = utf8_parser(content, constants);
    if (!parser.next_is('{')) {
      return Ref();
    }
    std::optional<Ref> found;
    bool taken = parser.object_members(1, [&](PyObject *key) {
      if (!is_same_text(key, names[Name::key_frames])) {
        return parser.skip(1);
      }
      if (found || !parser.next_is('{')) {
        return false;
      }
      found = read_records(parser, 2, names, sink);
      return found.has_value();
    });
    return taken && found && parser.at_end() ? std::move(*found) : Ref();
  });
  return frames ? std::optional<Ref>(std::move(frames)) : std::nullopt;
}

}  // namespace marks
