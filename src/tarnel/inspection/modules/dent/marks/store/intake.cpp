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
// reads and update, the Python-semantics helpers, host recognition's PlainPaths.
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

// A candidate is taken by a record of that name or by any directory entry, a link included.
bool is_taken(const Context &context, PlainPaths &paths, FramesToChange &frames, PyObject *name,
              PyObject *directory, Ref &path) {
  if (frames.contains(name)) {
    return true;
  }
  path = true_divide(directory, name);
  return paths.exists(path.get()) || truthy(call_method(path.get(), context[Name::is_symlink]).get());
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
    for (Py_ssize_t n = 1; is_taken(context, paths, frames, name.get(), directory.get(), path); ++n) {
      name = Ref::steal(PyUnicode_FromFormat("%S_%zd.%S", stem.get(), n, extension.get()));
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
