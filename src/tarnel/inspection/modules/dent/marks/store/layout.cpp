// Where a product's store lives, and the names its frames are stored under:
//
//     def _safe_name(name):
//         return re.sub(r"[^\w.-]", "_", str(name), flags=re.UNICODE) or "frame"
//     def bundle_dir(product_id): return paths.product_bundle_dir(product_id, "dent")
//     def frames_dir(product_id): return bundle_dir(product_id) / "frames"
//     def marks_path(product_id): return bundle_dir(product_id) / "marks.json"
//     def frame_path(product_id, name):
//         p = (frames_dir(product_id) / _safe_name(name)).resolve()
//         if frames_dir(product_id).resolve() not in p.parents: raise ValueError(...)
//         return p
//
// Ordinary store logic. May use: the module namespace (through Context), the store's shared
// reads and update, the Python-semantics helpers, host recognition's PlainPaths and resolve.
#include "host/resolve.hpp"
#include "store/store.hpp"

namespace marks {

Ref safe_name(const Context &context, Args args) {
  Arguments<signatures::safe_name> arguments(args);
  PyObject *name = arguments.get<"name">();
  Ref converted =
      call_builtin(context, Name::builtin_str, {name}, [&] { return Ref::steal(PyObject_Str(name)); });
  Ref substitute = getattr(context.global(Name::re_module).get(), context[Name::sub]);
  Ref unicode_flag = getattr(context.global(Name::re_module).get(), context[Name::unicode_flag]);
  Ref result =
      call(substitute.get(),
           {context[Name::unsafe_characters_pattern], context[Name::unsafe_replacement], converted.get()},
           {{context[Name::flags], unicode_flag.get()}});
  if (!truthy(result.get())) {
    return Ref::new_ref(context[Name::fallback_frame_name]);
  }
  return result;
}

namespace {

Ref product_bundle_dir(const Context &context, PyObject *product_id) {
  Ref function = getattr(context.global(Name::paths_module).get(), context[Name::product_bundle_dir]);
  return call(function.get(), {product_id, context[Name::bundle_kind]});
}

}  // namespace

Ref bundle_dir(const Context &context, Args args) {
  Arguments<signatures::bundle_dir> arguments(args);
  return product_bundle_dir(context, arguments.get<"product_id">());
}

Ref call_bundle_dir(const Context &context, PyObject *product_id) {
  Ref function = context.global(Name::bundle_dir);
  if (!context.is_own_function(function.get(), marks::bundle_dir)) {
    return call(function.get(), {product_id});
  }
  return product_bundle_dir(context, product_id);
}

Ref frames_dir(const Context &context, Args args) {
  Arguments<signatures::frames_dir> arguments(args);
  return true_divide(call_bundle_dir(context, arguments.get<"product_id">()).get(),
                     context[Name::key_frames]);
}

Ref marks_path(const Context &context, Args args) {
  Arguments<signatures::marks_path> arguments(args);
  return true_divide(call_bundle_dir(context, arguments.get<"product_id">()).get(),
                     context[Name::marks_file_name]);
}

PlainPaths::Child frames_dir_child(const Context &context, PlainPaths &paths, PyObject *product_id) {
  Ref function = context.global(Name::frames_dir);
  if (!context.is_own_function(function.get(), marks::frames_dir)) {
    return {.made = call(function.get(), {product_id})};
  }
  Ref bundle = call_bundle_dir(context, product_id);
  return paths.child(bundle.get(), context[Name::key_frames]);
}

Ref frames_dir_of(const Context &context, PlainPaths &paths, PyObject *product_id) {
  PlainPaths::Child directory = frames_dir_child(context, paths, product_id);
  return paths.made(directory);
}

void raise_escape(const Context &context, PyObject *name) {
  Ref error = context.global(Name::builtin_value_error);
  Ref shown = Ref::steal(PyObject_Format(name, nullptr));
  Ref message = Ref::steal(PyUnicode_FromFormat("path escapes the marking store: %S", shown.get()));
  raise_made(call(error.get(), {message.get()}).get());
}

Ref frame_path(const Context &context, Args args) {
  Arguments<signatures::frame_path> arguments(args);
  PyObject *product_id = arguments.get<"product_id">();
  PyObject *name = arguments.get<"name">();
  PlainPaths paths(context);
  Ref directory = frames_dir_of(context, paths, product_id);
  Ref safe = context.call_global(Name::safe_name, {name});
  Ref candidate = resolve(context, paths, paths.join(directory.get(), safe.get()).get());
  Ref root = resolve(context, paths, frames_dir_of(context, paths, product_id).get());
  std::optional<bool> inside = has_ancestor(context, paths, candidate.get(), root.get());
  if (!inside) {
    Ref ancestors = getattr(candidate.get(), context[Name::parents]);
    inside = check(PySequence_Contains(ancestors.get(), root.get())) != 0;
  }
  if (!*inside) {
    raise_escape(context, name);
  }
  return candidate;
}

bool is_plain_component(const Context &context, PyObject *name) {
  Context::Builtin is_instance = context.builtin(Name::builtin_isinstance);
  Context::Builtin str = context.builtin(Name::builtin_str);
  if (!is_instance.own || !str.own || !PyUnicode_CheckExact(name)) {
    // Another object's comparisons and `in` are its own: ask it, in the order the test reads.
    //     isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\\" not in name
    outside_code_may_run();
    bool is_text = is_instance.own && str.own
                       ? check(PyObject_IsInstance(name, str.object.get())) != 0
                       : truthy(call(is_instance.object.get(), {name, str.object.get()}).get());
    if (!is_text) {
      return false;
    }
    Ref specials = Ref::steal(Py_BuildValue("(sss)", "", ".", ".."));
    return check(PySequence_Contains(specials.get(), name)) == 0 &&
           check(PySequence_Contains(name, text("/").get())) == 0 &&
           check(PySequence_Contains(name, text("\\").get())) == 0;
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(name);
  if (length == 0 || PyUnicode_CompareWithASCIIString(name, ".") == 0 ||
      PyUnicode_CompareWithASCIIString(name, "..") == 0) {
    return false;
  }
  // One component: no separator of either platform, and so never absolute.
  return PyUnicode_FindChar(name, '/', 0, length, 1) == -1 &&
         PyUnicode_FindChar(name, '\\', 0, length, 1) == -1;
}

}  // namespace marks
