// Module state, the call context of the store operations, and the operations themselves.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "host.hpp"
#include "ref.hpp"

namespace marks {

// Every interned text the module keeps: module-level names, attribute and keyword names, keys.
#define MARKS_NAMES(X)                         \
  X(json, "json")                              \
  X(re, "re")                                  \
  X(threading, "threading")                    \
  X(dataclass, "dataclass")                    \
  X(paths, "paths")                            \
  X(lock_global, "_LOCK")                      \
  X(schema_global, "SCHEMA")                   \
  X(safe_name, "_safe_name")                   \
  X(bundle_dir, "bundle_dir")                  \
  X(frames_dir, "frames_dir")                  \
  X(marks_path, "marks_path")                  \
  X(empty, "_empty")                           \
  X(load, "load")                              \
  X(save, "_save")                             \
  X(product_bundle_dir, "product_bundle_dir")  \
  X(sub, "sub")                                \
  X(unicode_flag, "UNICODE")                   \
  X(loads, "loads")                            \
  X(dumps, "dumps")                            \
  X(decode_error, "JSONDecodeError")           \
  X(exists, "exists")                          \
  X(stat, "stat")                              \
  X(fspath, "__fspath__")                      \
  X(str_method, "__str__")                     \
  X(pathlib, "pathlib")                        \
  X(posix_path, "PosixPath")                   \
  X(file, "__file__")                          \
  X(ignore_error, "_ignore_error")             \
  X(ignored_errnos, "_IGNORED_ERRNOS")         \
  X(ignored_winerrors, "_IGNORED_WINERRORS")   \
  X(follow_symlinks, "follow_symlinks")        \
  X(os, "os")                                  \
  X(posix, "posix")                            \
  X(flavour, "_flavour")                       \
  X(posix_flavour, "_PosixFlavour")            \
  X(parse_parts, "parse_parts")                \
  X(join_parsed_parts, "join_parsed_parts")    \
  X(splitroot, "splitroot")                    \
  X(sep, "sep")                                \
  X(altsep, "altsep")                          \
  X(sys, "sys")                                \
  X(intern, "intern")                          \
  X(fspath_function, "fspath")                 \
  X(truediv, "__truediv__")                    \
  X(make_child, "_make_child")                 \
  X(parse_args, "_parse_args")                 \
  X(from_parsed_parts, "_from_parsed_parts")   \
  X(func, "__func__")                          \
  X(drive, "_drv")                             \
  X(root_part, "_root")                        \
  X(path_parts, "_parts")                      \
  X(raw_paths, "_raw_paths")                   \
  X(tail_cached, "_tail_cached")               \
  X(text_slot, "_str")                         \
  X(is_symlink, "is_symlink")                  \
  X(is_dir, "is_dir")                          \
  X(mkdir, "mkdir")                            \
  X(read_text, "read_text")                    \
  X(io, "io")                                  \
  X(io_module, "_io")                          \
  X(text_encoding, "text_encoding")            \
  X(codecs, "codecs")                          \
  X(codecs_module, "_codecs")                  \
  X(incremental_decoder, "incrementaldecoder") \
  X(base_decoder, "IncrementalDecoder")        \
  X(buffer_decode, "_buffer_decode")           \
  X(decode, "decode")                          \
  X(init, "__init__")                          \
  X(write_text, "write_text")                  \
  X(open, "open")                              \
  X(write, "write")                            \
  X(close, "close")                            \
  X(with_suffix, "with_suffix")                \
  X(replace, "replace")                        \
  X(unlink, "unlink")                          \
  X(iterdir, "iterdir")                        \
  X(resolve, "resolve")                        \
  X(parents, "parents")                        \
  X(parent, "parent")                          \
  X(get, "get")                                \
  X(pop, "pop")                                \
  X(items, "items")                            \
  X(values, "values")                          \
  X(rpartition, "rpartition")                  \
  X(as_dict, "as_dict")                        \
  X(x, "x")                                    \
  X(y, "y")                                    \
  X(r, "r")                                    \
  X(sort, "sort")                              \
  X(enter, "__enter__")                        \
  X(exit, "__exit__")                          \
  X(round, "__round__")                        \
  X(exist_ok, "exist_ok")                      \
  X(encoding, "encoding")                      \
  X(ensure_ascii, "ensure_ascii")              \
  X(indent, "indent")                          \
  X(flags, "flags")                            \
  X(missing_ok, "missing_ok")                  \
  X(mode, "mode")                              \
  X(key, "key")                                \
  X(dent, "dent")                              \
  X(frames, "frames")                          \
  X(marks_json, "marks.json")                  \
  X(lock_file, "marks.json.lock")              \
  X(temporary_suffix, ".json.tmp")             \
  X(utf_8, "utf-8")                            \
  X(png, "png")                                \
  X(frame, "frame")                            \
  X(unsafe_characters, "[^\\w.-]")             \
  X(underscore, "_")                           \
  X(exclusive_binary, "xb")                    \
  X(schema, "schema")                          \
  X(points, "points")                          \
  X(reviewed, "reviewed")                      \
  X(name, "name")                              \
  X(total, "total")                            \
  X(marked, "marked")                          \
  X(none, "none")                              \
  X(pending, "pending")                        \
  X(trainable, "trainable")

enum class Name : std::size_t {
#define MARKS_NAME_ENUM(identifier, value) identifier,
  MARKS_NAMES(MARKS_NAME_ENUM)
#undef MARKS_NAME_ENUM
      count
};

struct State {
  PyObject *function_type;
  PyObject *names[static_cast<std::size_t>(Name::count)];
};

inline State &state_of(PyObject *module) { return *static_cast<State *>(PyModule_GetState(module)); }

class Args;
class Context;
using Operation = Ref (*)(const Context &, Args);

// What a store operation sees of its module: interned names and the live module namespace.
class Context {
 public:
  explicit Context(PyObject *module) : state_(state_of(module)), namespace_(PyModule_GetDict(module)) {}

  PyObject *operator[](Name name) const { return state_.names[static_cast<std::size_t>(name)]; }

  // A module-level name as it is bound right now, falling back to the builtins.
  Ref global(Name name) const;

  // Calls the module-level callable bound to `name`.
  Ref call_global(Name name, std::initializer_list<PyObject *> positional) const {
    return call(global(name).get(), positional);
  }

  // Whether `object` is a function of this module running `operation`, so that running the
  // operation here is what calling the object does.
  bool is_own_function(PyObject *object, Operation operation) const;

 private:
  State &state_;
  PyObject *namespace_;
};

// The bound arguments of one call, in parameter order (keyword-only ones last).
class Args {
 public:
  explicit Args(const Ref *values) : values_(values) {}
  PyObject *operator[](std::size_t index) const { return values_[index].get(); }

 private:
  const Ref *values_;
};

// Layout and names.
Ref safe_name(const Context &, Args);
Ref bundle_dir(const Context &, Args);
Ref frames_dir(const Context &, Args);
Ref marks_path(const Context &, Args);
Ref frame_path(const Context &, Args);
bool is_plain_component(PyObject *name);
// `path.exists()`, `directory / name` and the reading of `read_text` for the paths of one
// operation. On a plain PosixPath whose code is pathlib's own, they are done here exactly as
// pathlib does them (one stat(2), one new path, the file's bytes); any other path is asked.
// What is pathlib's own is decided when first needed and again after any code that is not the
// module's own has run, since that code may have patched pathlib.
class PlainPaths {
 public:
  explicit PlainPaths(const Context &context) : context_(context) {}
  bool exists(PyObject *path);
  Ref join(PyObject *directory, PyObject *name);
  // `frames_dir(product_id)` through the module-level name; the module's own frames_dir joins
  // its "frames" here.
  Ref frames_dir(PyObject *product_id);
  // Whether `path.read_text(encoding="utf-8")` is pathlib's own reading through the io module's
  // file objects and the codec registry's standard UTF-8 decoder, so that reading the file's
  // bytes here and decoding them as it does gives the same text.
  bool reads_plainly(PyObject *path) { return is_plain(path, Use::read); }
  // Called once code that is not the module's own has run.
  void forget() { verdict_.stale = true; }

 private:
  // text_use: str(path) of a path pathlib has not parsed yet (3.12 on), made here.
  enum Use { exists_use, read, join_use, text_use, uses };
  // What verdicts on exists() and `/` rest on, checked again after code that is not the module's
  // own ran instead of deciding anew: the types whose attributes they read (by version tag), the
  // dict entries they read, and the code and defaults of the functions they judged.
  class Grounds {
   public:
    // `object`'s type and that type's attributes.
    void type_of(PyObject *object);
    // `dict[key]` (an empty Ref where missing), as it is now.
    Ref entry(PyObject *dict, PyObject *key);
    // `function`'s code and defaults.
    void function(PyObject *function);
    // For verdicts whose grounds are not recorded: they never hold, and are decided anew.
    void cannot_hold() { recorded_ = false; }
    bool hold() const;

   private:
    struct TypeSeen {
      Ref object;
      Ref type;
      unsigned int tag;
    };
    struct EntrySeen {
      Ref dict;
      Ref key;
      Ref value;
    };
    struct FunctionSeen {
      Ref function;
      Ref code;
      Ref defaults;
      Ref keyword_defaults;
    };
    std::vector<TypeSeen> types_;
    std::vector<EntrySeen> entries_;
    std::vector<FunctionSeen> functions_;
    bool recorded_ = true;
  };
  struct Verdict {
    Ref type;
    std::optional<bool> plain[uses];
    Ref ignored_errnos;  // pathlib's _IGNORED_ERRNOS, for an exists() judged plain
    Grounds grounds;
    bool stale = false;
  };
  bool is_plain(PyObject *path, Use use);
  bool decide(PyObject *path, Use use);
  bool decide_exists(PyTypeObject *type, PyObject *pathlib, PyObject *file);
  bool decide_join(PyTypeObject *type, PyObject *pathlib, PyObject *file);
  // The same decisions for the pathlib of 3.12 and 3.13, whose grounds are not recorded.
  bool decide_raw_paths(PyTypeObject *type, PyObject *pathlib, Use use);
  // Whether `candidate` runs pathlib's own function `name`, which the grounds then record.
  bool is_own_function(PyObject *candidate, PyObject *file, const char *name);
  // The same for the attribute `name` of the path type `type`.
  bool is_own_method(PyTypeObject *type, Name name, PyObject *file, const char *text);

  const Context &context_;
  Verdict verdict_;
};

// Whether `function.__defaults__` are those of pathlib's `open` (mode="r", buffering=-1, then
// None) or, with no mode, of `read_text` and `write_text` (all None).
bool has_open_defaults(PyObject *function, Py_ssize_t count, bool with_mode);
// Whether each builtin that `module`'s code names is the interpreter's own and not shadowed in
// the module: a builtin function (nullptr) or the given object.
bool uses_own_builtins(PyObject *module, std::initializer_list<std::pair<const char *, PyObject *>> names);
inline bool path_exists(const Context &context, PyObject *path) { return PlainPaths(context).exists(path); }
[[noreturn]] void raise_escape(PyObject *name);

// Document.
Ref mark_as_dict(const Context &, Args);
Ref empty_document(const Context &, Args);
Ref load(const Context &, Args);
Ref save(const Context &, Args);
// Reads and parses the marks file at `path` with the module's json, as `load` does.
Ref read_document(const Context &, PlainPaths &paths, PyObject *path);
// What an operation makes of each frame record when it needs only the records' "points" and
// "reviewed", for reading a marks file without making its document.
class FrameSink {
 public:
  // Whether a "points" array may be read as its length only: a list of that many None.
  virtual bool counts_points() const = 0;
  // What the record of `name` makes, from its last "points" and "reviewed" values (nullptr where
  // the record has none); an empty Ref, with no error set, leaves the file to be read whole.
  virtual Ref make(PyObject *name, PyObject *points, PyObject *reviewed) = 0;

 protected:
  ~FrameSink() = default;
};

// What `load(product_id)` gave: its document, or, when `load` is the module's own and the marks
// file a plain document, only the frames as the sink made them (a dict of each frame name to
// the sink's value), which is what the document's frames would have made.
struct FramesRead {
  Ref document;
  Ref frames;
};
FramesRead load_frames_with(const Context &, PyObject *product_id, FrameSink &sink);

// Whether a parsed marks file has the shape of a marks document.
bool is_document(const Context &, PyObject *parsed);
// With an error set: whether it is one that makes `load` report the empty document. The error
// stays set.
bool is_unusable_file_error(const Context &);

// A borrowed callable for the body of a locked update.
class UpdateBody {
 public:
  template <class F>
  UpdateBody(F &body) : target_(&body), invoke_([](void *target) { return (*static_cast<F *>(target))(); }) {}
  Ref operator()() const { return invoke_(target_); }

 private:
  void *target_;
  Ref (*invoke_)(void *);
};

// Whether a change may create the store (and with it the directory of its lock file).
enum class StoreAccess { create, existing };

// Runs `body` as one locked update of a store: inside `_LOCK`, as a `with` statement enters and
// leaves it, and holding the store's lock file for the whole read-modify-write.
Ref locked_update(const Context &context, PyObject *product_id, StoreAccess access, UpdateBody body);

// `record.get(key)`, read straight from a plain dict.
inline Ref record_get(const Context &context, PyObject *record, Name key) {
  if (PyDict_CheckExact(record)) {
    PyObject *found = PyDict_GetItemWithError(record, context[key]);
    if (found == nullptr && PyErr_Occurred()) {
      throw PyError{};
    }
    return Ref::new_ref(found != nullptr ? found : Py_None);
  }
  return call_method(record, context[Name::get], {context[key]});
}

// The tuple of the `expected` parts of `item`, checked as `a, b, ... = item` checks them.
Ref unpack(PyObject *item, Py_ssize_t expected);

// Calls `visit(name, record)` for each frame, through `frames.items()`, or through
// `frames.values()` with no name (nullptr) when `method` is Name::values. A plain dict is read
// directly.
template <Name method, class Visit>
void for_each_frame(const Context &context, PyObject *frames, Visit &&visit) {
  if (PyDict_CheckExact(frames)) {
    // As a dict's iterator: a dict that `visit` resized or whose keys it changed ends the walk.
    Py_ssize_t size = PyDict_GET_SIZE(frames);
    Py_ssize_t remaining = size;
    Py_ssize_t position = 0;
    PyObject *name;
    PyObject *record;
    for (;;) {
      if (PyDict_GET_SIZE(frames) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        throw PyError{};
      }
      if (!PyDict_Next(frames, &position, &name, &record)) {
        return;
      }
      if (remaining-- == 0) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
        throw PyError{};
      }
      Ref held_name = Ref::new_ref(name);
      Ref held_record = Ref::new_ref(record);
      visit(held_name.get(), held_record.get());
    }
  }
  Ref entries = iterate(call_method(frames, context[method]).get());
  while (Ref entry = next(entries.get())) {
    if constexpr (method == Name::values) {
      visit(nullptr, entry.get());
    } else {
      Ref pair = unpack(entry.get(), 2);
      visit(PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1));
    }
  }
}

// The "frames" map of the document that `load(product_id)` returns.
inline Ref load_frames(const Context &context, PyObject *product_id) {
  return getitem(context.call_global(Name::load, {product_id}).get(), context[Name::frames]);
}

// Sorts `list` in place by `item[key]` for each of `keys`, as `list.sort(key=itemgetter(*keys))`.
void sort_by_items(const Context &context, PyObject *list, std::initializer_list<PyObject *> keys);

// Intake.
Ref add_frame(const Context &, Args);

// Editing.
Ref set_marks(const Context &, Args);
Ref delete_frame(const Context &, Args);
Ref clear(const Context &, Args);

// Progress.
Ref summary(const Context &, Args);
Ref listing(const Context &, Args);

// Training.
Ref training_set(const Context &, Args);

}  // namespace marks
