// What the marking screen shows: progress counts and the work list, unreviewed frames first:
//
//     frames = load(product_id)["frames"]
//     marked = sum(1 for r in frames.values() if r.get("reviewed") and r.get("points"))
//     none = sum(1 for r in frames.values() if r.get("reviewed") and not r.get("points"))
//     pending = sum(1 for r in frames.values() if not r.get("reviewed"))
//     points = sum(len(r.get("points") or []) for r in frames.values())
//     rows = [{"name": name, "points": r.get("points") or [], "reviewed": bool(r.get("reviewed"))}
//             for name, r in load(product_id)["frames"].items()]
//     rows.sort(key=lambda row: (row["reviewed"], row["name"]))
//
// Ordinary store logic. May use: the module namespace (through Context), the store's shared
// reads and update, the Python-semantics helpers, host recognition's PlainPaths.
#include "store/store.hpp"

namespace marks {
namespace {

// Counts the records for which `keep(record)` holds, in one pass over `frames.values()`.
template <class Keep>
Py_ssize_t count_records(const Context &context, PyObject *frames, Keep &&keep) {
  Py_ssize_t count = 0;
  for_each_frame<Name::values>(context, frames,
                               [&](PyObject *, PyObject *record) { count += keep(record) ? 1 : 0; });
  return count;
}

struct Counts {
  Py_ssize_t total = 0;
  Py_ssize_t marked = 0;
  Py_ssize_t none = 0;
  Py_ssize_t pending = 0;
  Py_ssize_t points = 0;
};

// A record's value as it reads: nullptr, a missing key, reads as None.
bool is_truthy(PyObject *value) { return value != nullptr && truthy(value); }

// The counts of the records of a plain marks file, read as they are parsed. A record whose truthy
// "points" has no length is left to the passes over the document, which raise.
class RecordCounter final : public FrameSink {
 public:
  bool counts_points() const override { return true; }
  std::optional<Ref> make(PyObject *, PyObject *points, PyObject *reviewed) override {
    bool has_points = is_truthy(points);
    if (has_points && !PyList_CheckExact(points) && !PyDict_CheckExact(points) &&
        !PyUnicode_CheckExact(points)) {
      return std::nullopt;
    }
    if (!is_truthy(reviewed)) {
      ++counts.pending;
    } else if (has_points) {
      ++counts.marked;
    } else {
      ++counts.none;
    }
    counts.points += has_points ? length(points) : 0;
    return none();
  }

  Counts counts;
};

// The four passes are the reference's four generator expressions, one after the other, and not one
// pass for speed: where `frames` or its records are not plain dicts, `values()` and each `get`
// run their own code, and how often and in which order they are called is observable. A plain
// marks file never gets here: it is counted while it is parsed (RecordCounter).
Counts count_frames(const Context &context, PyObject *frames) {
  auto reviewed = [&](PyObject *record) {
    return truthy(record_get(context, record, Name::key_reviewed).get());
  };
  auto has_points = [&](PyObject *record) {
    return truthy(record_get(context, record, Name::key_points).get());
  };
  Counts counts;
  counts.marked = count_records(context, frames,
                                [&](PyObject *record) { return reviewed(record) && has_points(record); });
  counts.none = count_records(context, frames,
                              [&](PyObject *record) { return reviewed(record) && !has_points(record); });
  counts.pending = count_records(context, frames, [&](PyObject *record) { return !reviewed(record); });
  counts.total = length(frames);
  for_each_frame<Name::values>(context, frames, [&](PyObject *, PyObject *record) {
    Ref stored = record_get(context, record, Name::key_points);
    if (truthy(stored.get())) {
      counts.points += length(stored.get());
    }
  });
  return counts;
}

// A record's "points" as its row shows them: the stored value when truthy, else a new list.
Ref shown_points(PyObject *points) { return is_truthy(points) ? Ref::new_ref(points) : new_list(); }

Ref marking_row(const Context &context, PyObject *name, PyObject *points, bool reviewed) {
  Ref row = new_dict();
  check(PyDict_SetItem(row.get(), context[Name::key_name], name));
  check(PyDict_SetItem(row.get(), context[Name::key_points], points));
  check(PyDict_SetItem(row.get(), context[Name::key_reviewed], reviewed ? Py_True : Py_False));
  return row;
}

class RowMaker final : public FrameSink {
 public:
  explicit RowMaker(const Context &context) : context_(context) {}
  bool counts_points() const override { return false; }
  std::optional<Ref> make(PyObject *name, PyObject *points, PyObject *reviewed) override {
    Ref shown = shown_points(points);
    return marking_row(context_, name, shown.get(), is_truthy(reviewed));
  }

 private:
  const Context &context_;
};

}  // namespace

Ref summary(const Context &context, Args args) {
  Arguments<signatures::summary> arguments(args);
  RecordCounter counter;
  FramesRead read = load_frames_with(context, arguments.get<"product_id">(), counter);
  Counts counts = counter.counts;
  if (read.frames) {
    counts.total = PyDict_GET_SIZE(read.frames.get());
  } else {
    counts = count_frames(context, getitem(read.document.get(), context[Name::key_frames]).get());
  }
  Ref result = new_dict();
  for (auto [key, value] :
       {std::pair{Name::summary_total, counts.total}, std::pair{Name::summary_marked, counts.marked},
        std::pair{Name::summary_none, counts.none}, std::pair{Name::summary_pending, counts.pending},
        std::pair{Name::key_points, counts.points},
        std::pair{Name::summary_trainable, counts.marked + counts.none}}) {
    check(PyDict_SetItem(result.get(), context[key], integer(value).get()));
  }
  return result;
}

Ref listing(const Context &context, Args args) {
  Arguments<signatures::listing> arguments(args);
  RowMaker maker(context);
  FramesRead read = load_frames_with(context, arguments.get<"product_id">(), maker);
  Ref rows;
  if (read.frames) {
    rows = Ref::steal(PyDict_Values(read.frames.get()));
  } else {
    Ref frames = getitem(read.document.get(), context[Name::key_frames]);
    rows = new_list();
    for_each_frame<Name::items>(context, frames.get(), [&](PyObject *name, PyObject *record) {
      Ref points = shown_points(record_get(context, record, Name::key_points).get());
      bool reviewed = truthy(record_get(context, record, Name::key_reviewed).get());
      append(rows.get(), marking_row(context, name, points.get(), reviewed).get());
    });
  }
  sort_by_items(context, rows.get(), {context[Name::key_reviewed], context[Name::key_name]});
  return rows;
}

}  // namespace marks
