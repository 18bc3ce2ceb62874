// What training reads: reviewed frames whose image exists, with their (x, y) coordinates:
//
//     for name, r in load(product_id)["frames"].items():
//         if not r.get("reviewed"): continue
//         d = frames_dir(product_id)
//         if not _is_plain_component(name): continue
//         p = d / name
//         if p.exists():
//             out.append((name, p, [(float(q["x"]), float(q["y"])) for q in (r.get("points") or [])]))
//     out.sort(key=lambda entry: entry[0])
//
// Ordinary store logic. May use: the module namespace (through Context), the store's shared
// reads and update, the Python-semantics helpers, host recognition's PlainPaths.
#include <initializer_list>
#include <optional>
#include <vector>

#include "store/store.hpp"

namespace marks {
namespace {

// A frame taken into the training set: its name and image path, and its coordinates, x then y
// of each point, from `first` on in the shared list of coordinates.
struct Taken {
  Ref name;
  Ref image;
  std::size_t first;
  std::size_t count;
};

// Appends the coordinates of a record's `points` to `coordinates`, `float(q["x"]), float(q["y"])`
// for each point `q`; returns how many it appended. `float` is looked up as the module's code
// looks it up: once, and again after any step that may have run Python code (a container that
// is not a plain list or dict, a value that is not a plain number or text, a bound `float`).
// `points` may also be the tuple of the numbers the reader kept of a plain list of plain points.
std::size_t read_coordinates(const Context &context, PyObject *points, std::vector<Ref> &coordinates) {
  if (!truthy(points)) {
    return 0;
  }
  std::size_t first = coordinates.size();
  std::optional<Context::Builtin> to_float;
  auto append_float = [&](PyObject *value, bool plain_point) {
    if (!to_float) {
      to_float = context.builtin(Name::builtin_float);
    }
    bool plain = plain_point && to_float->own &&
                 (PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyUnicode_CheckExact(value));
    coordinates.push_back(to_float->own ? Ref::steal(PyNumber_Float(value))
                                        : call(to_float->object.get(), {value}));
    if (!plain) {
      to_float.reset();
    }
  };
  if (PyTuple_CheckExact(points)) {
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(points); ++index) {
      append_float(PyTuple_GET_ITEM(points, index), true);
    }
    return coordinates.size() - first;
  }
  Ref each = iterate(points);
  while (Ref point = next(each.get())) {
    bool plain_point = PyList_CheckExact(points) && PyDict_CheckExact(point.get());
    for (Name axis : {Name::mark_x, Name::mark_y}) {
      if (!to_float) {
        to_float = context.builtin(Name::builtin_float);
      }
      append_float(getitem(point.get(), context[axis]).get(), plain_point);
    }
  }
  return coordinates.size() - first;
}

// The images taken are held only here until the entries are made, and so are the containers that
// only they hold (such as a path's list of parts): none of them can be on a reference cycle, as a
// cycle through one would hold a second reference to it. While the frames are taken they are
// left out of the collector's lists, whose passes over them would find nothing, and they are
// given back to the collector before anything else can see them. Each is held here meanwhile, so
// that none is freed while left out (an object reachable through a weak reference could lose a
// container that only it held).
class SoleHeld {
 public:
  SoleHeld() = default;
  SoleHeld(const SoleHeld &) = delete;
  SoleHeld &operator=(const SoleHeld &) = delete;
  ~SoleHeld() { give_back(); }

  // Leaves out `object`, held only by the caller, with the containers only it holds.
  void leave_out(PyObject *object) {
    if (!is_sole_tracked(object)) {
      return;
    }
    set_aside(object);
    if (traverseproc traverse = Py_TYPE(object)->tp_traverse) {
      traverse(
          object,
          [](PyObject *referent, void *held) {
            if (is_sole_tracked(referent)) {
              static_cast<SoleHeld *>(held)->set_aside(referent);
            }
            return 0;
          },
          this);
    }
  }
  void give_back() {
    for (const Ref &object : left_out_) {
      if (!PyObject_GC_IsTracked(object.get())) {
        PyObject_GC_Track(object.get());
      }
    }
    left_out_.clear();
  }

 private:
  static bool is_sole_tracked(PyObject *object) {
    return Py_REFCNT(object) == 1 && PyObject_IS_GC(object) && PyObject_GC_IsTracked(object);
  }
  void set_aside(PyObject *object) {
    left_out_.push_back(Ref::new_ref(object));
    PyObject_GC_UnTrack(object);
  }
  std::vector<Ref> left_out_;
};

// What the records of a plain marks file make while it is parsed, so that no record dict is
// made: None for a frame not reviewed, else its "points" when truthy, else False.
class ReviewedPoints final : public FrameSink {
 public:
  // The builtins are looked up as each frame is taken, after the code that runs for it.
  bool calls_own_builtins(const Context &) const override { return true; }
  bool counts_points() const override { return false; }
  bool keeps_coordinates() const override { return true; }
  std::optional<Ref> make(PyObject *, PyObject *points, PyObject *reviewed) override {
    if (reviewed == nullptr || !truthy(reviewed)) {
      return none();
    }
    return points != nullptr && truthy(points) ? Ref::new_ref(points) : boolean(false);
  }
};

// A new tuple of `items`, which it takes over, as PyTuple_Pack would make it of them.
Ref tuple_of(std::initializer_list<Ref *> items) {
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t index = 0;
  for (Ref *item : items) {
    PyTuple_SET_ITEM(tuple.get(), index++, item->release());
  }
  return tuple;
}

// The training entries of the frames taken, in the order taken, made of the values read before,
// which they take over. Only the containers are made here: no Python code runs and no cycle can
// form, so the collector waits for them.
Ref training_entries(std::vector<Taken> &taken, std::vector<Ref> &coordinates) {
  CollectorPause paused;
  Ref entries = Ref::steal(PyList_New(static_cast<Py_ssize_t>(taken.size())));
  for (std::size_t index = 0; index < taken.size(); ++index) {
    Taken &frame = taken[index];
    Ref pairs = Ref::steal(PyList_New(static_cast<Py_ssize_t>(frame.count / 2)));
    for (std::size_t pair = 0; pair < frame.count / 2; ++pair) {
      Ref *xy = &coordinates[frame.first + 2 * pair];
      PyList_SET_ITEM(pairs.get(), static_cast<Py_ssize_t>(pair), tuple_of({&xy[0], &xy[1]}).release());
    }
    PyList_SET_ITEM(entries.get(), static_cast<Py_ssize_t>(index),
                    tuple_of({&frame.name, &frame.image, &pairs}).release());
  }
  return entries;
}

}  // namespace

Ref training_set(const Context &context, Args args) {
  Arguments<signatures::training_set> arguments(args);
  PyObject *product_id = arguments.get<"product_id">();
  ReviewedPoints reviewed_points;
  PlainPaths images(context);  // the operation's one verdict on its paths
  FramesRead read = load_frames_with(context, images, product_id, reviewed_points);
  std::vector<Taken> taken;
  std::vector<Ref> coordinates;
  SoleHeld images_taken;  // destroyed first, while `taken` holds the images
  // Takes the reviewed frame `name` when its image exists; `points()` reads its record's points.
  auto take = [&](PyObject *name, auto &&points) {
    PlainPaths::Child directory = frames_dir_child(context, images, product_id);
    // A hand-edited key such as "../x.png" would name a file outside the store.
    if (!is_plain_component(context, name)) {
      return;
    }
    Ref image = images.join(directory, name);
    if (!images.exists(image.get())) {
      return;
    }
    std::size_t first = coordinates.size();
    std::size_t count = read_coordinates(context, points().get(), coordinates);
    images_taken.leave_out(image.get());
    taken.push_back({Ref::new_ref(name), std::move(image), first, count});
  };
  if (read.frames) {
    for_each_frame<Name::items>(context, read.frames.get(), [&](PyObject *name, PyObject *points) {
      if (points != Py_None) {
        take(name, [&] { return Ref::new_ref(points); });
      }
    });
  } else {
    Ref frames = getitem(read.document.get(), context[Name::key_frames]);
    for_each_frame<Name::items>(context, frames.get(), [&](PyObject *name, PyObject *record) {
      if (truthy(record_get(context, record, Name::key_reviewed).get())) {
        take(name, [&] { return record_get(context, record, Name::key_points); });
      }
    });
  }
  images_taken.give_back();
  Ref entries = training_entries(taken, coordinates);
  Ref first = integer(0);
  sort_by_items(context, entries.get(), {first.get()});
  return entries;
}

}  // namespace marks
