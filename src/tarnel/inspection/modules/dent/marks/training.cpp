// What training reads: reviewed frames whose image exists, with their (x, y) coordinates.
#include "store.hpp"

namespace marks {
namespace {

// Converts as Python's float() does, so an integer 3 or the text "3" both come out as 3.0.
Ref coordinate(PyObject *point, PyObject *axis) {
  return Ref::steal(PyNumber_Float(getitem(point, axis).get()));
}

// Falsy points, such as an empty list, give an empty list, so a reviewed frame without points
// still gets its entry in the training set.
Ref coordinates(const Context &context, PyObject *record) {
  Ref pairs = new_list();
  Ref points = record_get(context, record, Name::points);
  if (!truthy(points.get())) {
    return pairs;
  }
  Ref each = iterate(points.get());
  while (Ref point = next(each.get())) {
    Ref x = coordinate(point.get(), context[Name::x]);
    Ref y = coordinate(point.get(), context[Name::y]);
    append(pairs.get(), Ref::steal(PyTuple_Pack(2, x.get(), y.get())).get());
  }
  return pairs;
}

}  // namespace

Ref training_set(const Context &context, Args args) {
  PyObject *product_id = args[0];
  Ref entries = new_list();
  Ref frames = load_frames(context, product_id);
  PlainPaths images(context);
  for_each_frame<Name::items>(context, frames.get(), [&](PyObject *name, PyObject *record) {
    // Tested first, so an unreviewed record costs no path work and its points are never converted.
    if (!truthy(record_get(context, record, Name::reviewed).get())) {
      return;
    }
    Ref directory = images.frames_dir(product_id);
    // A hand-edited key such as "../x.png" would name a file outside the store.
    if (!is_plain_component(name)) {
      return;
    }
    Ref image = images.join(directory.get(), name);
    // Checked before the points are read: a malformed coordinate can't raise for a frame whose
    // image is absent.
    if (!images.exists(image.get())) {
      return;
    }
    Ref pairs = coordinates(context, record);
    append(entries.get(), Ref::steal(PyTuple_Pack(3, name, image.get(), pairs.get())).get());
  });
  // Index 0 of each tuple is the frame's name, which becomes the sort key.
  Ref first = integer(0);
  sort_by_items(context, entries.get(), {first.get()});
  return entries;
}

}  // namespace marks
