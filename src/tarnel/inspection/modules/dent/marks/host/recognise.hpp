// The checks that recognise the standard library's own objects, shared by the host units: the
// one checker of the rows of host/checks.hpp (`RowCheck`), the library's own code, builtin
// functions, loaded modules, and the notes of what a decision read.
// Part of host recognition: only the host units include this.
// May use: the C API, including the private parts it names (`_PyType_Lookup`, code objects).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "names.hpp"
#include "ref.hpp"

namespace marks {

// Recognising the host's own library code without keeping any of its objects: these look at what
// the host holds right now. Whatever is not the host's own is a "no"; an error while looking (a
// MemoryError, a module `__getattr__` that raises something else) is raised, never hidden.

// What a decision reads, noted while it runs so that it can be checked again later (after code
// that is not the module's own may have run) instead of decided anew: the types whose attributes
// it looked up (by version tag), the dict entries and module attributes it read, and the code and
// defaults of the functions it judged. Reading anything else through `attribute` makes the notes
// incomplete, and incomplete notes never hold.
class Grounds {
 public:
  // `type`'s attributes, and, where `object` is given, that it is still `object`'s type.
  void type(PyTypeObject *type, PyObject *object);
  void entry(PyObject *dict, PyObject *key, PyObject *value);
  void function(PyObject *function);
  void incomplete() { recorded_ = false; }
  // Whether everything noted is still as it was read.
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
    std::uint64_t version;  // the dict's when the entry was read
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

// While it lives, the lookups below (and `note_type`, `note_type_of`) tell `notes` what they read.
class NotingLookups {
 public:
  explicit NotingLookups(Grounds &notes);
  NotingLookups(const NotingLookups &) = delete;
  NotingLookups &operator=(const NotingLookups &) = delete;
  ~NotingLookups();

 private:
  Grounds *previous_;
};
// For the host units' own reads: a type's attributes looked up, an object's type and its
// attributes.
void note_type(PyTypeObject *type);
void note_type_of(PyObject *object);

// Whether `candidate`, bound so, is the library's function `qualified_name` of `module` (a
// function at the module's top level, or a method by its class's qualified name): running in the
// module's namespace, with that qualified name, from the module's file `file` (for a module frozen
// into the interpreter, such as posixpath, "<frozen name>"; nullptr: the namespace is the
// evidence, as for codecs and pathlib's write, checked so since they were first). The one check of
// "the standard library's own function"; the function is noted. `names` gives the interned names
// it reads.
bool is_library_function(const Context &names, PyObject *candidate, PyObject *module, PyObject *file,
                         std::string_view qualified_name);
// The same for `type.name`, found through the type's MRO, as the code of the class that holds it:
// what a method must be is said by where it is found and the name it is found under.
bool is_library_method(const Context &names, PyTypeObject *type, PyObject *name, PyObject *module,
                       PyObject *file);
// `object.name`, or an empty Ref where there is no such attribute (AttributeError, cleared);
// any other error is raised.
Ref attribute(PyObject *object, PyObject *name);
// The module loaded as `name` (`sys.modules[name]` when it is a module), or an empty Ref.
Ref loaded_module(PyObject *name);
// `dict[key]` borrowed from `dict`, nullptr where it is missing; raises what the lookup raises.
// The key is an exact str, but another key of the dict may compare through Python code: hold
// what it gives before the next lookup.
PyObject *entry(PyObject *dict, PyObject *key);
// Whether `function` is the builtin function or method `name` bound to `self` (a module's
// functions are bound to the module).
bool is_builtin_function(PyObject *function, PyObject *self, std::string_view name);
// Whether `value` is an exact str holding `expected`.
inline bool is_text(PyObject *value, const char *expected) {
  return value != nullptr && PyUnicode_CheckExact(value) &&
         PyUnicode_CompareWithASCIIString(value, expected) == 0;
}
// A type as the object it is.
inline PyObject *as_object(PyTypeObject *type) { return reinterpret_cast<PyObject *>(type); }
// `type.name` from the type's MRO, held (what it finds may go away once Python code runs), the
// type noted.
Ref type_lookup(PyTypeObject *type, PyObject *name);

// A module whose code is judged, with the row of its `__file__` (Name::count: none is compared,
// its namespace is the evidence).
struct CodeModule {
  Ref module;
  Name file = Name::count;
  PyObject *get() const { return module.get(); }
};

// The named tests of rows that expect a PREDICATE, given the module's interned names.
// Whether `errnos` is a plain tuple of plain ints, as pathlib's tables of ignored error numbers
// are, so that membership in it runs no Python code and exists() can test it as pathlib does.
bool is_errno_table(const Context &, PyObject *errnos);
// Whether `join` is `"/".join`, the str method bound to an exact "/".
bool is_separator_join(const Context &, PyObject *join);
// json.encoder's c_make_encoder, None or _json's make_encoder (which 3.13's indented dumps runs
// in place of _make_iterencode); its INFINITY, the float +inf; its ESCAPE pattern, finding the
// characters below 0x20, '"' and '\\'; its ESCAPE_DCT, holding exactly their escapes as the
// writer writes them; and JSONDecoder.decode's defaults, `(WHITESPACE.match,)`.
bool is_none_or_native_encoder(const Context &names, PyObject *encoder);
bool is_positive_infinity(const Context &, PyObject *value);
bool is_escape_pattern(const Context &names, PyObject *pattern);
bool is_escape_table(const Context &, PyObject *table);
bool is_whitespace_match(const Context &names, PyObject *defaults);
// Whether the running interpreter's recognition checks `row` (its owner there is not "").
bool is_checked_here(Name row);

// The one checker of the rows of host/checks.hpp, by their kind; each module a row binds to, and
// the builtins a module's code sees, are looked up once. What it looks up once is noted once: one
// checker serves the rows of one set of notes (one NotingLookups), never those of another.
class RowCheck {
 public:
  explicit RowCheck(const Context &names) : names_(names) {}
  RowCheck(const RowCheck &) = delete;
  RowCheck &operator=(const RowCheck &) = delete;
  const Context &names() const { return names_; }
  // Whether `value` is what `row` expects.
  bool holds(Name row, PyObject *value);
  // Whether the object of each row the running interpreter checks, in turn, is what its kind and
  // its expectation say (host/checks.hpp), found in `owner` as the library's code finds it: in a
  // class through its MRO, in a function its defaults, else as an attribute. A function or
  // property (its getter) must be the code of `code`, bound as the library binds it (see
  // is_library_function), and in a class the code of the class of the MRO that holds it (an object's:
  // its class's, with none in the object's own dict). Nothing is read from a missing owner. A
  // defaults row's owner is the function, or the function of the row before it; a function's
  // defaults are noted with its judgement.
  bool of(PyObject *owner, std::initializer_list<Name> rows, const CodeModule *code = nullptr);
  bool of(PyTypeObject *owner, std::initializer_list<Name> rows, const CodeModule &code) {
    return of(as_object(owner), rows, &code);
  }
  bool of(PyObject *owner, std::initializer_list<Name> rows, const CodeModule &code) {
    return of(owner, rows, &code);
  }

 private:
  bool holds_in(PyObject *owner, Name row, PyObject *file, const CodeModule *code);
  bool has_defaults(PyObject *defaults, Name row);
  bool is_unshadowed(PyObject *module, Name row);
  PyObject *bound_module(Name row);

  const Context &names_;
  Name module_row_ = Name::count;
  Ref module_;
  Ref builtins_module_;
  Ref function_;     // of the last function row
  Ref file_module_;  // the module of code whose file `file_` is, read as its row `file_row_`
  Name file_row_ = Name::count;
  Ref equal_filename_;  // the file name of code found equal to `file_`
  Ref file_;
  Ref builtins_user_;  // the module whose builtins `builtins_` are, when they are the interpreter's
  Ref builtins_;
};

}  // namespace marks
