// What the marking screen shows: progress counts and the work list, unreviewed frames first.
#include "store.hpp"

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

}  // namespace

// Loads the frames map once, then walks it separately for each count. Every record passes one of
// three tests: reviewed with points (marked), reviewed without (none) or not reviewed (pending).
// Frames with 2 points reviewed, no points reviewed and 3 points unreviewed give total 3, marked
// 1, none 1, pending 1, points 5 and trainable 2.
Ref summary(const Context &context, Args args) {
  Ref frames = load_frames(context, args[0]);
  auto reviewed = [&](PyObject *record) { return truthy(record_get(context, record, Name::reviewed).get()); };
  auto has_points = [&](PyObject *record) { return truthy(record_get(context, record, Name::points).get()); };
  Py_ssize_t marked = count_records(context, frames.get(),
                                    [&](PyObject *record) { return reviewed(record) && has_points(record); });
  Py_ssize_t none = count_records(context, frames.get(),
                                  [&](PyObject *record) { return reviewed(record) && !has_points(record); });
  Py_ssize_t pending =
      count_records(context, frames.get(), [&](PyObject *record) { return !reviewed(record); });
  Py_ssize_t total = length(frames.get());
  Py_ssize_t points = 0;
  // Unreviewed frames add their points too, so this sum can exceed what the marked frames hold.
  for_each_frame<Name::values>(context, frames.get(), [&](PyObject *, PyObject *record) {
    Ref stored = record_get(context, record, Name::points);
    // A record without the key yields None, whose length would raise a TypeError.
    if (truthy(stored.get())) {
      points += length(stored.get());
    }
  });
  Ref result = new_dict();
  for (auto [key, value] : {std::pair{Name::total, total}, std::pair{Name::marked, marked},
                            std::pair{Name::none, none}, std::pair{Name::pending, pending},
                            std::pair{Name::points, points}, std::pair{Name::trainable, marked + none}}) {
    // The dict takes its own reference, so the temporary integer may die at the end of this
    // statement.
    check(PyDict_SetItem(result.get(), context[key], integer(value).get()));
  }
  return result;
}

Ref listing(const Context &context, Args args) {
  Ref frames = load_frames(context, args[0]);
  Ref rows = new_list();
  // Rows are fresh dicts of values from the document: none of them can close a cycle.
  CollectorPause paused;
  for_each_frame<Name::items>(context, frames.get(), [&](PyObject *name, PyObject *record) {
    Ref points = record_get(context, record, Name::points);
    // Missing, None and empty points all become a new empty list; otherwise the row shares the
    // record's own object, not a copy.
    if (!truthy(points.get())) {
      points = new_list();
    }
    // Reduced to a real bool, so that the sort below compares only False and True here.
    Ref reviewed = boolean(truthy(record_get(context, record, Name::reviewed).get()));
    Ref row = new_dict();
    check(PyDict_SetItem(row.get(), context[Name::name], name));
    check(PyDict_SetItem(row.get(), context[Name::points], points.get()));
    check(PyDict_SetItem(row.get(), context[Name::reviewed], reviewed.get()));
    append(rows.get(), row.get());
  });
  // False sorts before True, then names decide: reviewed b, unreviewed c and reviewed a come out
  // as c, a, b.
  sort_by_items(context, rows.get(), {context[Name::reviewed], context[Name::name]});
  return rows;
}

}  // namespace marks
