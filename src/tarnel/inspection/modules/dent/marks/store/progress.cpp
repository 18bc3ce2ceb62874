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
#include <array>
#include <vector>

#include "store/store.hpp"

namespace marks {
namespace {

struct Counts {
  Py_ssize_t total = 0;
  Py_ssize_t marked = 0;
  Py_ssize_t none = 0;
  Py_ssize_t pending = 0;
  Py_ssize_t points = 0;
};

// A record's value as it reads: nullptr, a missing key, reads as None.
bool is_truthy(PyObject *value) { return value != nullptr && truthy(value); }

// The counts of the records of a plain marks file, read as they are parsed, each frame name once
// (the read is left otherwise). A record whose truthy "points" has no length is left to the
// passes over the document, which raise.
class RecordCounter final : public FrameSink {
 public:
  bool calls_own_builtins(const Context &context) const override {
    return context.builtin(Name::builtin_len).own && context.builtin(Name::builtin_sum).own;
  }
  bool counts_points() const override { return true; }
  bool keeps_names() const override { return false; }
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
    ++counts.total;
    return none();
  }

  Counts counts;
};

// What the reference's generator expressions compute of one record, as functions bound to the
// module that the host's own filter and map call as the generators would run them: lazily, in
// turn for each record, `len` looked up at each call.
Ref is_marked(const Context &context, PyObject *record) {
  return boolean(truthy(record_get(context, record, Name::key_reviewed).get()) &&
                 truthy(record_get(context, record, Name::key_points).get()));
}
Ref is_clean(const Context &context, PyObject *record) {
  return boolean(truthy(record_get(context, record, Name::key_reviewed).get()) &&
                 !truthy(record_get(context, record, Name::key_points).get()));
}
Ref is_pending(const Context &context, PyObject *record) {
  return boolean(!truthy(record_get(context, record, Name::key_reviewed).get()));
}
Ref counted_once(const Context &, PyObject *) { return integer(1); }
Ref points_length(const Context &context, PyObject *record) {
  Context::Builtin len = context.builtin(Name::builtin_len);
  Ref stored = record_get(context, record, Name::key_points);
  Ref points = truthy(stored.get()) ? std::move(stored) : new_list();
  return len.own ? integer(length(points.get())) : call(len.object.get(), {points.get()});
}

template <Ref (*of_record)(const Context &, PyObject *)>
PyObject *record_function(PyObject *module, PyObject *record) {
  return at_boundary<PyObject *>(nullptr, [&] {
    Context context(module);
    return of_record(context, record).release();
  });
}

PyMethodDef is_marked_function = {"is_marked", record_function<is_marked>, METH_O, nullptr};
PyMethodDef is_clean_function = {"is_clean", record_function<is_clean>, METH_O, nullptr};
PyMethodDef is_pending_function = {"is_pending", record_function<is_pending>, METH_O, nullptr};
PyMethodDef counted_once_function = {"counted_once", record_function<counted_once>, METH_O, nullptr};
PyMethodDef points_length_function = {"points_length", record_function<points_length>, METH_O, nullptr};

// `sum(each(r) for r in frames.values() if keep(r))` (no test where `keep` is nullptr), through
// the module-level `sum`.
Ref sum_over_records(const Context &context, PyObject *frames, PyMethodDef &each, PyMethodDef *keep) {
  Ref sum = context.global(Name::builtin_sum);
  PyObject *module = context.module();
  Ref records = call_method(frames, context[Name::values]);
  if (keep != nullptr) {
    Ref test = Ref::steal(PyCFunction_NewEx(keep, module, nullptr));
    records = call(reinterpret_cast<PyObject *>(&PyFilter_Type), {test.get(), records.get()});
  }
  Ref function = Ref::steal(PyCFunction_NewEx(&each, module, nullptr));
  Ref values = call(reinterpret_cast<PyObject *>(&PyMap_Type), {function.get(), records.get()});
  return call(sum.get(), {values.get()});
}

// The summary of a document's frames, each line as the reference computes it. The four sums
// are its four generator expressions, one after the other: where `frames` or its records are
// not plain dicts, `values()` and each `get` run their own code, and how often and in which
// order they are called is observable. A plain marks file never gets here: it is counted while
// it is parsed (RecordCounter), unless `len` or `sum` is not the builtin.
Ref summarise(const Context &context, PyObject *frames) {
  Ref marked = sum_over_records(context, frames, counted_once_function, &is_marked_function);
  Ref clean = sum_over_records(context, frames, counted_once_function, &is_clean_function);
  Ref pending = sum_over_records(context, frames, counted_once_function, &is_pending_function);
  Ref total = call_builtin(context, Name::builtin_len, {frames}, [&] { return integer(length(frames)); });
  Ref points = sum_over_records(context, frames, points_length_function, nullptr);
  Ref trainable = Ref::steal(PyNumber_Add(marked.get(), clean.get()));
  Ref result = new_dict();
  for (auto [key, value] :
       {std::pair{Name::summary_total, total.get()}, std::pair{Name::summary_marked, marked.get()},
        std::pair{Name::summary_none, clean.get()}, std::pair{Name::summary_pending, pending.get()},
        std::pair{Name::key_points, points.get()}, std::pair{Name::summary_trainable, trainable.get()}}) {
    check(PyDict_SetItem(result.get(), context[key], value));
  }
  return result;
}

// A record's "points" as its row shows them: the stored value when truthy, else a new list.
Ref shown_points(PyObject *points) { return is_truthy(points) ? Ref::new_ref(points) : new_list(); }

Ref marking_row(const Context &context, PyObject *name, PyObject *points, PyObject *reviewed) {
  Ref row = new_dict();
  check(PyDict_SetItem(row.get(), context[Name::key_name], name));
  check(PyDict_SetItem(row.get(), context[Name::key_points], points));
  check(PyDict_SetItem(row.get(), context[Name::key_reviewed], reviewed));
  return row;
}

class RowMaker final : public FrameSink {
 public:
  explicit RowMaker(const Context &context) : context_(context) {}
  bool calls_own_builtins(const Context &context) const override {
    return context.builtin(Name::builtin_bool).own;
  }
  bool counts_points() const override { return false; }
  std::optional<Ref> make(PyObject *name, PyObject *points, PyObject *reviewed) override {
    Ref shown = shown_points(points);
    PyObject *shown_reviewed = is_truthy(reviewed) ? Py_True : Py_False;
    sort_parts.push_back({shown_reviewed, name});
    return marking_row(context_, name, shown.get(), shown_reviewed);
  }

  // Each row's "reviewed" and "name", in the order the rows were made: that of the frames read
  // when the read takes them all.
  std::vector<std::array<PyObject *, 2>> sort_parts;

 private:
  const Context &context_;
};

}  // namespace

Ref summary(const Context &context, Args args) {
  Arguments<signatures::summary> arguments(args);
  RecordCounter counter;
  FramesRead read = load_frames_with(context, arguments.get<"product_id">(), counter);
  if (!read.frames) {
    return summarise(context, getitem(read.document.get(), context[Name::key_frames]).get());
  }
  const Counts &counts = counter.counts;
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
  std::initializer_list<PyObject *> keys = {context[Name::key_reviewed], context[Name::key_name]};
  if (read.frames) {
    Ref rows = Ref::steal(PyDict_Values(read.frames.get()));
    sort_by_made_items(context, rows.get(), keys, maker.sort_parts);
    return rows;
  }
  Ref frames = getitem(read.document.get(), context[Name::key_frames]);
  Ref rows = new_list();
  for_each_frame<Name::items>(context, frames.get(), [&](PyObject *name, PyObject *record) {
    Ref points = shown_points(record_get(context, record, Name::key_points).get());
    Context::Builtin as_bool = context.builtin(Name::builtin_bool);
    Ref stored = record_get(context, record, Name::key_reviewed);
    Ref reviewed = as_bool.own ? boolean(truthy(stored.get())) : call(as_bool.object.get(), {stored.get()});
    append(rows.get(), marking_row(context, name, points.get(), reviewed.get()).get());
  });
  sort_by_items(context, rows.get(), keys);
  return rows;
}

}  // namespace marks
