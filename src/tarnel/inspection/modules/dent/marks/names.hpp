// The module's state, its interned names and what a store operation sees of its module.
// May use: the C API, the reference helpers.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "host/checks.hpp"
#include "ref.hpp"

namespace marks {

// Module-level names of this module and the modules it imports, looked up at each call.
#define MARKS_MODULE_NAMES(X)        \
  X(json_module, "json")             \
  X(re_module, "re")                 \
  X(threading_module, "threading")   \
  X(dataclass_function, "dataclass") \
  X(paths_module, "paths")           \
  X(lock_global, "_LOCK")            \
  X(schema_global, "SCHEMA")         \
  X(safe_name, "_safe_name")         \
  X(bundle_dir, "bundle_dir")        \
  X(frames_dir, "frames_dir")        \
  X(marks_path, "marks_path")        \
  X(empty_function, "_empty")        \
  X(load_function, "load")           \
  X(save_function, "_save")

// Attributes and methods of the objects the store calls through their public interface.
#define MARKS_ATTRIBUTE_NAMES(X)              \
  X(product_bundle_dir, "product_bundle_dir") \
  X(sub, "sub")                               \
  X(unicode_flag, "UNICODE")                  \
  X(loads, "loads")                           \
  X(dumps, "dumps")                           \
  X(decode_error, "JSONDecodeError")          \
  X(is_symlink, "is_symlink")                 \
  X(is_dir, "is_dir")                         \
  X(mkdir, "mkdir")                           \
  X(read_text, "read_text")                   \
  X(write_text, "write_text")                 \
  X(open, "open")                             \
  X(write, "write")                           \
  X(close, "close")                           \
  X(with_suffix, "with_suffix")               \
  X(replace, "replace")                       \
  X(unlink, "unlink")                         \
  X(iterdir, "iterdir")                       \
  X(resolve, "resolve")                       \
  X(parents, "parents")                       \
  X(parent, "parent")                         \
  X(get, "get")                               \
  X(pop, "pop")                               \
  X(items, "items")                           \
  X(values, "values")                         \
  X(rpartition, "rpartition")                 \
  X(as_dict, "as_dict")                       \
  X(mark_x, "x")                              \
  X(mark_y, "y")                              \
  X(mark_r, "r")                              \
  X(sort, "sort")                             \
  X(enter, "__enter__")                       \
  X(exit, "__exit__")                         \
  X(round, "__round__")                       \
  X(wrapped_function, "__func__")             \
  X(property_getter, "fget")                  \
  X(module_builtins, "__builtins__")          \
  X(module_name, "__name__")                  \
  X(pattern_source, "pattern")                \
  X(getitem_method, "__getitem__")

// Builtins the store's functions call, which a module attribute of the same name shadows.
#define MARKS_BUILTIN_NAMES(X)        \
  X(builtin_str, "str")               \
  X(builtin_float, "float")           \
  X(builtin_round, "round")           \
  X(builtin_bool, "bool")             \
  X(builtin_len, "len")               \
  X(builtin_sum, "sum")               \
  X(builtin_isinstance, "isinstance") \
  X(builtin_dict, "dict")             \
  X(builtin_memoryview, "memoryview") \
  X(builtin_os_error, "OSError")      \
  X(builtin_key_error, "KeyError")    \
  X(builtin_value_error, "ValueError")

// Keyword arguments of the calls the store makes.
#define MARKS_KEYWORD_NAMES(X)    \
  X(exist_ok, "exist_ok")         \
  X(encoding, "encoding")         \
  X(ensure_ascii, "ensure_ascii") \
  X(indent, "indent")             \
  X(flags, "flags")               \
  X(missing_ok, "missing_ok")     \
  X(mode, "mode")                 \
  X(sort_key, "key")

// Keys of the marks document, its records, the listing rows and the summary.
#define MARKS_DOCUMENT_KEYS(X)  \
  X(key_schema, "schema")       \
  X(key_frames, "frames")       \
  X(key_points, "points")       \
  X(key_reviewed, "reviewed")   \
  X(key_name, "name")           \
  X(summary_total, "total")     \
  X(summary_marked, "marked")   \
  X(summary_none, "none")       \
  X(summary_pending, "pending") \
  X(summary_trainable, "trainable")

// Texts the store writes or passes: file names, suffixes, the encoding, patterns.
#define MARKS_LITERALS(X)                  \
  X(bundle_kind, "dent")                   \
  X(marks_file_name, "marks.json")         \
  X(lock_file_name, "marks.json.lock")     \
  X(temporary_suffix, ".json.tmp")         \
  X(utf8_encoding, "utf-8")                \
  X(default_extension, "png")              \
  X(fallback_frame_name, "frame")          \
  X(unsafe_characters_pattern, "[^\\w.-]") \
  X(unsafe_replacement, "_")               \
  X(exclusive_binary_mode, "xb")

// Every interned text the module keeps: each group above, then the name of each host object
// host recognition checks (host/checks.hpp), under the id of its row.
#define MARKS_NAMES(X)     \
  MARKS_MODULE_NAMES(X)    \
  MARKS_BUILTIN_NAMES(X)   \
  MARKS_ATTRIBUTE_NAMES(X) \
  MARKS_KEYWORD_NAMES(X)   \
  MARKS_DOCUMENT_KEYS(X)   \
  MARKS_LITERALS(X)

enum class Name : std::size_t {
#define MARKS_NAME_ENUM(identifier, value) identifier,
#define MARKS_CHECK_NAME_ENUM(identifier, kind, value, ...) identifier,
  MARKS_NAMES(MARKS_NAME_ENUM) MARKS_HOST_CHECKS(MARKS_CHECK_NAME_ENUM)
#undef MARKS_CHECK_NAME_ENUM
#undef MARKS_NAME_ENUM
      count
};

inline constexpr const char *name_texts[] = {
#define MARKS_NAME_TEXT(identifier, value) value,
#define MARKS_CHECK_NAME_TEXT(identifier, kind, value, ...) value,
    MARKS_NAMES(MARKS_NAME_TEXT) MARKS_HOST_CHECKS(MARKS_CHECK_NAME_TEXT)
#undef MARKS_CHECK_NAME_TEXT
#undef MARKS_NAME_TEXT
};
static_assert(std::size(name_texts) == static_cast<std::size_t>(Name::count));

inline constexpr std::string_view name_views[] = {
#define MARKS_NAME_VIEW(identifier, value) value,
#define MARKS_CHECK_NAME_VIEW(identifier, kind, value, ...) value,
    MARKS_NAMES(MARKS_NAME_VIEW) MARKS_HOST_CHECKS(MARKS_CHECK_NAME_VIEW)
#undef MARKS_CHECK_NAME_VIEW
#undef MARKS_NAME_VIEW
};

// The text of an interned name, for the lookups made where no module state is at hand.
constexpr const char *text_of(Name name) { return name_texts[static_cast<std::size_t>(name)]; }
constexpr std::string_view view_of(Name name) { return name_views[static_cast<std::size_t>(name)]; }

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
  explicit Context(PyObject *module)
      : module_(module), state_(state_of(module)), namespace_(PyModule_GetDict(module)) {}

  PyObject *module() const { return module_; }

  PyObject *operator[](Name name) const { return state_.names[static_cast<std::size_t>(name)]; }

  // A module-level name as it is bound right now, falling back to the builtins.
  Ref global(Name name) const;

  // A builtin the store's functions call, as a def of the module looks it up at that moment (see
  // `global`), and whether it is the interpreter's own, which the store's C++ may stand for.
  struct Builtin {
    Ref object;
    bool own;
  };
  Builtin builtin(Name name) const;

  // Calls the module-level callable bound to `name`.
  Ref call_global(Name name, std::initializer_list<PyObject *> positional) const {
    return call(global(name).get(), positional);
  }

  // Whether `object` is a function of this module running `operation`, so that running the
  // operation here is what calling the object does.
  bool is_own_function(PyObject *object, Operation operation) const;

 private:
  PyObject *module_;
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

}  // namespace marks
