// Recording a review outcome, deleting one frame, emptying a store, each in a locked update:
//
//     rec = load(product_id)["frames"].get(name)          # set_marks; KeyError(name) for None
//     rec["points"] = [p.as_dict() for p in (points or [])]; rec["reviewed"] = bool(reviewed)
//     if data["frames"].pop(name, None) is None: return False   # delete_frame
//     (frames_dir(product_id) / name).unlink(missing_ok=True)
//     n = len(data["frames"])                             # clear
//     for f in d.iterdir(): f.unlink(missing_ok=True)     # then _save(_empty()), n
//
// Ordinary store logic. May use: the module namespace (through Context), the store's shared
// reads and update, the Python-semantics helpers, host recognition's PlainPaths.
#include "store/change.hpp"

namespace marks {

namespace {

// Runs `change(frames)` as a locked update of an existing store, on the frames `load` gives.
template <class Change>
Ref change_record(const Context &context, PyObject *product_id, Change &&change) {
  auto body = [&] {
    PlainPaths paths(context);
    FramesToChange frames(context, load_for_change(context, paths, product_id, ScannedFrames::any));
    return change(frames);
  };
  return locked_update(context, product_id, StoreAccess::existing, body);
}

}  // namespace

Ref set_marks(const Context &context, Args args) {
  Arguments<signatures::set_marks> arguments(args);
  PyObject *product_id = arguments.get<"product_id">();
  PyObject *name = arguments.get<"name">();
  return change_record(context, product_id, [&](FramesToChange &frames) {
    Ref record = frames.get(name);
    if (record.get() == Py_None) {
      raise_made(context.call_global(Name::builtin_key_error, {name}).get());
    }
    Ref points = new_list();
    if (truthy(arguments.get<"points">())) {
      Ref marks = iterate(arguments.get<"points">());
      while (Ref mark = next(marks.get())) {
        append(points.get(), call_method(mark.get(), context[Name::as_dict]).get());
      }
    }
    setitem(record.get(), context[Name::key_points], points.get());
    setitem(record.get(), context[Name::key_reviewed], to_bool(context, arguments.get<"reviewed">()).get());
    frames.save(product_id);
    return record;
  });
}

Ref delete_frame(const Context &context, Args args) {
  Arguments<signatures::delete_frame> arguments(args);
  PyObject *product_id = arguments.get<"product_id">();
  PyObject *name = arguments.get<"name">();
  return change_record(context, product_id, [&](FramesToChange &frames) {
    if (!frames.pop(name)) {
      return boolean(false);
    }
    // A hand-edited key such as "../x" would unlink a file outside the store.
    if (!is_plain_component(context, name)) {
      raise_escape(context, name);
    }
    Ref image = true_divide(context.call_global(Name::frames_dir, {product_id}).get(), name);
    call_method(image.get(), context[Name::unlink], {}, {{context[Name::missing_ok], Py_True}});
    frames.save(product_id);
    return boolean(true);
  });
}

Ref clear(const Context &context, Args args) {
  Arguments<signatures::clear> arguments(args);
  PyObject *product_id = arguments.get<"product_id">();
  auto body = [&] {
    Ref frames = load_frames(context, product_id);
    Ref count = call_builtin(context, Name::builtin_len, {frames.get()},
                             [&] { return integer(length(frames.get())); });
    Ref directory = context.call_global(Name::frames_dir, {product_id});
    if (path_exists(context, directory.get())) {
      Ref entries = iterate(call_method(directory.get(), context[Name::iterdir]).get());
      while (Ref entry = next(entries.get())) {
        call_method(entry.get(), context[Name::unlink], {}, {{context[Name::missing_ok], Py_True}});
      }
    }
    context.call_global(Name::save_function,
                        {product_id, context.call_global(Name::empty_function, {}).get()});
    return count;
  };
  return locked_update(context, product_id, StoreAccess::create, body);
}

}  // namespace marks
