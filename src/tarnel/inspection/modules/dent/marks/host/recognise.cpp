// The checks that recognise the standard library's own objects (see recognise.hpp).
#include "host/recognise.hpp"

#include <charconv>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/compat.hpp"
#include "host/versions.hpp"

namespace marks {
namespace {

// The kind of a row of host/checks.hpp (its second column), with an underscore (one is a keyword of
// C++); a row of another kind fails the build.
enum class Kind {
  module_,
  class_,
  function_,
  defaults_,
  builtin_,
  value_,
  slot_,
  member_,
  property_,
  unshadowed_
};

// What a row of host/checks.hpp expects of its object beyond its kind (its last column).
struct Expected {
  enum Form { any, bound, identical, str, defaults, keyword_defaults, predicate } form = any;
  Name module = Name::count;   // bound: the row of the module the builtin is bound to
  std::string_view text;       // bound: the builtin's C name; str: the text; defaults: them
  PyObject *object = nullptr;  // identical: the object itself
  bool (*test)(const Context &, PyObject *) = nullptr;  // predicate
};

// The notes of the decision this thread is running: a module `__getattr__` read by a decision may
// let another thread run its own.
thread_local Grounds *noting = nullptr;

}  // namespace

PyObject *entry(PyObject *dict, PyObject *key) {
  PyObject *found = PyDict_GetItemWithError(dict, key);
  if (found == nullptr && PyErr_Occurred()) {
    throw PyError{};
  }
  if (noting != nullptr) {
    noting->entry(dict, key, found);
  }
  return found;
}

namespace {

// What `attribute(object, name)` read, giving `value`: a module's attribute is its dict's entry,
// a type's rests on its version tag, and the attributes of classmethods, staticmethods and
// properties cannot be set.
void note_attribute(PyObject *object, PyObject *name, PyObject *value) {
  if (PyModule_CheckExact(object)) {
    PyObject *held = PyDict_GetItemWithError(PyModule_GetDict(object), name);
    if (held == nullptr && PyErr_Occurred()) {
      throw PyError{};
    }
    if (held == value) {
      noting->entry(PyModule_GetDict(object), name, held);
    } else {
      noting->incomplete();  // made by the module's __getattr__
    }
  } else if (PyType_Check(object)) {
    noting->type(reinterpret_cast<PyTypeObject *>(object), nullptr);
  } else if (!Py_IS_TYPE(object, &PyClassMethod_Type) && !Py_IS_TYPE(object, &PyStaticMethod_Type) &&
             !Py_IS_TYPE(object, &PyProperty_Type)) {
    noting->incomplete();
  }
}

// Room for what the decisions of one operation note, made at the first note.
template <class Seen>
void reserve_once(std::vector<Seen> &seen, std::size_t room) {
  if (seen.capacity() == 0) {
    seen.reserve(room);
  }
}

}  // namespace

void Grounds::type(PyTypeObject *type, PyObject *object) {
  unsigned int tag = valid_version_tag(type);
  // Each of a type's lookups notes it, mostly right after the last.
  for (auto seen = types_.rbegin(); seen != types_.rend(); ++seen) {
    if (seen->type.get() == as_object(type) && seen->object.get() == object && seen->tag == tag) {
      return;
    }
  }
  reserve_once(types_, 8);
  types_.push_back({Ref::new_ref(object), Ref::new_ref(as_object(type)), tag});
}

void Grounds::entry(PyObject *dict, PyObject *key, PyObject *value) {
  if (!PyDict_CheckExact(dict) || !PyUnicode_CheckExact(key)) {
    recorded_ = false;  // looking it up again could run Python code
    return;
  }
  reserve_once(entries_, 48);
  entries_.push_back({Ref::new_ref(dict), Ref::new_ref(key), Ref::new_ref(value), dict_version(dict)});
}

void Grounds::function(PyObject *function) {
  reserve_once(functions_, 24);
  functions_.push_back({Ref::new_ref(function), Ref::new_ref(PyFunction_GET_CODE(function)),
                        Ref::new_ref(PyFunction_GET_DEFAULTS(function)),
                        Ref::new_ref(PyFunction_GET_KW_DEFAULTS(function))});
}

bool Grounds::hold() const {
  if (!recorded_) {
    return false;
  }
  for (const TypeSeen &seen : types_) {
    // A type seen through an object must still be that object's; a type seen alone is itself.
    PyTypeObject *type =
        seen.object ? Py_TYPE(seen.object.get()) : reinterpret_cast<PyTypeObject *>(seen.type.get());
    if (reinterpret_cast<PyObject *>(type) != seen.type.get() || seen.tag == 0 ||
        valid_version_tag(type) != seen.tag) {
      return false;
    }
  }
  for (const EntrySeen &seen : entries_) {
    if (seen.version != 0 && dict_version(seen.dict.get()) == seen.version) {
      continue;  // the dict is unchanged since
    }
    // An exact str key of a dict: the lookup runs no Python code.
    if (PyDict_GetItemWithError(seen.dict.get(), seen.key.get()) != seen.value.get()) {
      PyErr_Clear();
      return false;
    }
  }
  for (const FunctionSeen &seen : functions_) {
    PyObject *function = seen.function.get();
    if (PyFunction_GET_CODE(function) != seen.code.get() ||
        PyFunction_GET_DEFAULTS(function) != seen.defaults.get() ||
        PyFunction_GET_KW_DEFAULTS(function) != seen.keyword_defaults.get()) {
      return false;
    }
  }
  return true;
}

NotingLookups::NotingLookups(Grounds &notes) : previous_(std::exchange(noting, &notes)) {}
NotingLookups::~NotingLookups() { noting = previous_; }

void note_type(PyTypeObject *type) {
  if (noting != nullptr) {
    noting->type(type, nullptr);
  }
}

void note_type_of(PyObject *object) {
  if (noting != nullptr) {
    noting->type(Py_TYPE(object), object);
  }
}

namespace {

// Whether `candidate` is bound in its class as the library binds its function `qualified_name`
// (taken by its last part): pathlib's `__new__` a staticmethod, the classmethods that make and
// parse its paths as classmethods, any other a plain function. The same code bound otherwise is
// called otherwise.
bool is_bound_as_in_library(PyObject *candidate, std::string_view qualified_name) {
  if (candidate == nullptr) {
    return false;
  }
  std::size_t last_dot = qualified_name.rfind('.');
  std::string_view method =
      last_dot != std::string_view::npos ? qualified_name.substr(last_dot + 1) : qualified_name;
  if (!method.starts_with('_')) {
    return PyFunction_Check(candidate);  // each name bound otherwise is private
  }
  if (method == "__new__") {
    return Py_IS_TYPE(candidate, &PyStaticMethod_Type);
  }
  for (std::string_view class_method :
       {"_parse_args", "_from_parts", "_from_parsed_parts", "_parse_path", "_format_parsed_parts"}) {
    if (method == class_method) {
      // 3.12 made _from_parsed_parts a method of the path it derives from.
      bool bound_to_class = method != "_from_parsed_parts" || running_pathlib() == Pathlib::parsed_parts;
      return bound_to_class ? Py_IS_TYPE(candidate, &PyClassMethod_Type) : PyFunction_Check(candidate);
    }
  }
  return PyFunction_Check(candidate);
}

// The UTF-8 of a str, nothing where it has none (a lone surrogate).
std::optional<std::string_view> utf8_of(PyObject *text) {
  if (PyUnicode_Check(text) && PyUnicode_IS_COMPACT_ASCII(text)) {
    return std::string_view(static_cast<const char *>(PyUnicode_DATA(text)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
  }
  Py_ssize_t size = 0;
  const char *bytes = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (bytes == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

// Where a method was found: `found` is `type.key` as the type's MRO gives it.
struct Found {
  PyTypeObject *type;
  PyObject *key;
  PyObject *found;
};

// Whether `qualified` is `C.name` for a class C of Python code in the type's MRO whose own
// namespace holds what was found under its key: the method's code is that of the class holding
// it. Only the classes of that name are looked into (a subclass holding the very same object
// holds the same code).
bool is_held_name(std::string_view qualified, std::string_view name, const Found &where) {
  if (qualified.size() <= name.size() || !qualified.ends_with(name) ||
      qualified[qualified.size() - name.size() - 1] != '.') {
    return false;
  }
  std::string_view qualifier = qualified.substr(0, qualified.size() - name.size() - 1);
  PyObject *mro = where.type->tp_mro;
  for (Py_ssize_t index = 0; mro != nullptr && index < PyTuple_GET_SIZE(mro); ++index) {
    auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, index));
    if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || base->tp_dict == nullptr ||
        utf8_of(reinterpret_cast<PyHeapTypeObject *>(base)->ht_qualname) != qualifier) {
      continue;
    }
    // An exact str key: as _PyType_Lookup looks, this runs no Python code of its own.
    PyObject *held = PyDict_GetItemWithError(base->tp_dict, where.key);
    if (held == nullptr && PyErr_Occurred()) {
      throw PyError{};
    }
    if (held == where.found) {
      return true;
    }
  }
  return false;
}

// is_library_function, with the test of the code's qualified name given. `equal_filename`, where
// given, keeps a code's file name found equal to `file`: the code of one module shares one, which
// is then known equal by identity.
template <class Named>
bool is_library_code_named(const Context &names, PyObject *candidate, PyObject *module, PyObject *file,
                           std::string_view name, Named &&is_named, Ref *equal_filename = nullptr) {
  if (module == nullptr || !is_bound_as_in_library(candidate, name)) {
    return false;
  }
  Ref function = PyFunction_Check(candidate) ? Ref::new_ref(candidate)
                                             : attribute(candidate, names[Name::wrapped_function]);
  if (!function || !PyFunction_Check(function.get()) ||
      PyFunction_GET_GLOBALS(function.get()) != PyModule_GetDict(module)) {
    return false;
  }
  // Held: the module's name below may be looked up through Python code.
  Ref held_code = Ref::new_ref(PyFunction_GET_CODE(function.get()));
  auto *code = reinterpret_cast<PyCodeObject *>(held_code.get());
  std::optional<std::string_view> qualified = utf8_of(code->co_qualname);
  if (!PyUnicode_Check(code->co_filename) || !qualified || !is_named(*qualified)) {
    return false;
  }
  if (noting != nullptr) {
    noting->function(function.get());  // its code, and so its file, stays as judged while the notes hold
  }
  if (file == nullptr || (equal_filename != nullptr && code->co_filename == equal_filename->get())) {
    return true;
  }
  if (PyUnicode_Check(file) && PyUnicode_Compare(code->co_filename, file) == 0) {
    if (equal_filename != nullptr) {
      *equal_filename = Ref::new_ref(code->co_filename);
    }
    return true;
  }
  // Frozen code names "<frozen name>" for its file.
  constexpr std::string_view frozen_prefix = "<frozen ";
  std::optional<std::string_view> filename = utf8_of(code->co_filename);
  if (!filename || !filename->starts_with(frozen_prefix) || !filename->ends_with('>')) {
    return false;
  }
  // The module's own `__name__`, read from its namespace (noted as an entry of it).
  PyObject *globals = PyModule_GetDict(module);
  Ref module_name = Ref::new_ref(entry(globals, names[Name::module_name]));
  std::optional<std::string_view> expected = module_name ? utf8_of(module_name.get()) : std::nullopt;
  return expected &&
         filename->substr(frozen_prefix.size(), filename->size() - frozen_prefix.size() - 1) == *expected;
}

// Whether `code` is the library's code `name` of the class of the MRO that holds `where.found`.
bool is_held_library_code(const Context &names, const Found &where, PyObject *code, PyObject *module,
                          PyObject *file, std::string_view name, Ref *equal_filename = nullptr) {
  return where.found != nullptr &&
         is_library_code_named(
             names, code, module, file, name,
             [&](std::string_view qualified) { return is_held_name(qualified, name, where); },
             equal_filename);
}

// is_library_function, keeping the file name found equal to `file` in `equal_filename`.
bool is_library_function_of(const Context &names, PyObject *candidate, PyObject *module, PyObject *file,
                            std::string_view qualified_name, Ref *equal_filename) {
  return is_library_code_named(
      names, candidate, module, file, qualified_name,
      [&](std::string_view qualified) { return qualified == qualified_name; }, equal_filename);
}

}  // namespace

bool is_library_function(const Context &names, PyObject *candidate, PyObject *module, PyObject *file,
                         std::string_view qualified_name) {
  return is_library_function_of(names, candidate, module, file, qualified_name, nullptr);
}

bool is_library_method(const Context &names, PyTypeObject *type, PyObject *name, PyObject *module,
                       PyObject *file) {
  Ref found = type_lookup(type, name);
  std::optional<std::string_view> method = utf8_of(name);
  return method &&
         is_held_library_code(names, Found{type, name, found.get()}, found.get(), module, file, *method);
}

bool is_builtin_function(PyObject *function, PyObject *self, std::string_view name) {
  return function != nullptr && self != nullptr && PyCFunction_Check(function) &&
         PyCFunction_GET_SELF(function) == self &&
         std::strncmp(reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_name, name.data(),
                      name.size()) == 0 &&
         reinterpret_cast<PyCFunctionObject *>(function)->m_ml->ml_name[name.size()] == '\0';
}

Ref attribute(PyObject *object, PyObject *name) {
  // What getattr finds in an exact module's namespace where the module type has no such attribute.
  if (PyModule_CheckExact(object) && _PyType_Lookup(Py_TYPE(object), name) == nullptr) {
    if (PyObject *found = entry(PyModule_GetDict(object), name)) {
      return Ref::new_ref(found);
    }
  }
  PyObject *value = nullptr;
  Ref found = check(get_optional_attribute(object, name, &value)) != 0 ? Ref::steal(value) : Ref();
  if (noting != nullptr) {
    note_attribute(object, name, found.get());
  }
  return found;
}

Ref loaded_module(PyObject *name) {
  PyObject *module = entry(PyImport_GetModuleDict(), name);
  return module != nullptr && PyModule_Check(module) ? Ref::new_ref(module) : Ref();
}

namespace {

#define ANY \
  Expected {}
#define BOUND(module, name) \
  Expected { Expected::bound, Name::module, name }
#define OBJECT(object) \
  Expected { Expected::identical, Name::count, {}, object }
#define TYPE(type) OBJECT(as_object(&type))
#define TEXT(text) \
  Expected { Expected::str, Name::count, text }
// Defaults written `name=value` are a function's __kwdefaults__.
constexpr Expected::Form defaults_form(std::string_view text) {
  return text.find('=') != std::string_view::npos ? Expected::keyword_defaults : Expected::defaults;
}
#define DEFAULTS(text) \
  Expected { defaults_form(text), Name::count, text }
#define PREDICATE(test) \
  Expected { Expected::predicate, Name::count, {}, nullptr, test }
#define MARKS_EXPECTED(identifier, kind, name, owners, expected) expected,
const Expected expected_rows[] = {MARKS_HOST_CHECKS(MARKS_EXPECTED)};
#undef MARKS_EXPECTED
#define MARKS_KIND(identifier, kind, ...) Kind::kind##_,
constexpr Kind row_kinds[] = {MARKS_HOST_CHECKS(MARKS_KIND)};
#undef MARKS_KIND
#define EVERY(owner) (owner, owner, owner)
#define MARKS_OWNED(on_311, on_312, on_313) {sizeof(on_311) > 1, sizeof(on_312) > 1, sizeof(on_313) > 1},
#define MARKS_CHECKED_ON(identifier, kind, name, owners, expected) MARKS_OWNED owners
constexpr bool checked_on[][3] = {MARKS_HOST_CHECKS(MARKS_CHECKED_ON)};
#undef MARKS_CHECKED_ON
#undef MARKS_OWNED
#undef EVERY
static_assert(std::size(checked_on) == std::size(expected_rows));
constexpr std::size_t first_row = static_cast<std::size_t>(Name::count) - std::size(checked_on);
Kind kind_of(Name row) { return row_kinds[static_cast<std::size_t>(row) - first_row]; }
const Expected &expected_of(Name row) { return expected_rows[static_cast<std::size_t>(row) - first_row]; }
#undef PREDICATE
#undef DEFAULTS
#undef TEXT
#undef TYPE
#undef OBJECT
#undef BOUND
#undef ANY

}  // namespace

Ref type_lookup(PyTypeObject *type, PyObject *name) {
  Ref found = Ref::new_ref(_PyType_Lookup(type, name));
  note_type(type);  // after the lookup, which gives the type its version tag
  return found;
}

bool is_checked_here(Name row) {
  static const Interpreter running = running_interpreter();  // asked of every row a check reads
  return running != Interpreter::other &&
         checked_on[static_cast<std::size_t>(row) - first_row][static_cast<std::size_t>(running)];
}

PyObject *RowCheck::bound_module(Name row) {
  if (row == Name::builtins_loaded) {  // the one most rows name, kept apart
    if (!builtins_module_) {
      builtins_module_ = loaded_module(names_[row]);
    }
    return builtins_module_.get();
  }
  if (row != module_row_) {
    module_row_ = row;
    module_ = loaded_module(names_[row]);
  }
  return module_.get();
}

bool RowCheck::holds(Name row, PyObject *value) {
  const Expected &expected = expected_of(row);
  switch (expected.form) {
    case Expected::bound: return is_builtin_function(value, bound_module(expected.module), expected.text);
    case Expected::identical: return value != nullptr && value == expected.object;
    case Expected::str: return is_text(value, expected.text.data());
    case Expected::defaults:
    case Expected::keyword_defaults: return has_defaults(value, row);
    case Expected::predicate: return value != nullptr && expected.test(names_, value);
    default: return value != nullptr;
  }
}

bool RowCheck::of(PyObject *owner, std::initializer_list<Name> rows, const CodeModule *code) {
  if (owner == nullptr || (code != nullptr && !code->module)) {
    return false;
  }
  Ref held = Ref::new_ref(owner);
  function_ = Ref();  // a defaults row follows a function row of the same list
  if (code != nullptr && code->file != Name::count &&
      (code->get() != file_module_.get() || code->file != file_row_)) {
    // Read from the namespace, as the module's code sees it.
    file_module_ = code->module.copy();
    file_row_ = code->file;
    equal_filename_ = Ref();
    file_ = PyModule_CheckExact(code->get())
                ? Ref::new_ref(entry(PyModule_GetDict(code->get()), names_[code->file]))
                : Ref();
  }
  PyObject *file = code != nullptr && code->file != Name::count ? file_.get() : nullptr;
  for (Name row : rows) {
    if (is_checked_here(row) && !holds_in(owner, row, file, code)) {
      return false;
    }
  }
  return true;
}

bool RowCheck::holds_in(PyObject *owner, Name row, PyObject *file, const CodeModule *code) {
  Kind kind = kind_of(row);
  bool is_code = kind == Kind::function_ || kind == Kind::property_;
  if ((is_code && code == nullptr) || (code != nullptr && code->file != Name::count && file == nullptr)) {
    return false;
  }
  PyObject *name = names_[row];
  if (!PyType_Check(owner) && !PyModule_CheckExact(owner) && PyModule_Check(owner)) {
    return false;  // its attributes may be made by Python code
  }
  if (kind == Kind::unshadowed_) {
    return PyModule_CheckExact(owner) && is_unshadowed(owner, row);
  }
  if (kind == Kind::defaults_) {
    // Read as the call reads them; a function wrapped in a classmethod or staticmethod has none.
    PyObject *function = PyFunction_Check(owner) ? owner : function_.get();
    bool keywords = expected_of(row).form == Expected::keyword_defaults;
    return function != nullptr && PyFunction_Check(function) &&
           holds(row, keywords ? PyFunction_GET_KW_DEFAULTS(function) : PyFunction_GET_DEFAULTS(function));
  }
  if (is_code && !PyType_Check(owner) && !PyModule_CheckExact(owner)) {
    // An object's method is its class's, read by plain attribute access, with nothing of the
    // object's own dict in its place.
    PyTypeObject *type = Py_TYPE(owner);
    note_type_of(owner);
    if (type->tp_getattro != PyObject_GenericGetAttr) {
      return false;
    }
    if (type->tp_dictoffset != 0) {
      Ref own = Ref::steal(PyObject_GenericGetDict(owner, nullptr));
      if (!PyDict_CheckExact(own.get()) || entry(own.get(), name) != nullptr) {
        return false;
      }
    }
    return holds_in(as_object(type), row, file, code);
  }
  if (!PyType_Check(owner)) {
    // A module's attribute is its namespace's entry: a missing one is not asked of its __getattr__.
    Ref found = PyModule_CheckExact(owner) ? Ref::new_ref(entry(PyModule_GetDict(owner), name))
                                           : attribute(owner, name);
    if (!is_code) {
      return holds(row, found.get());
    }
    function_ = found.copy();
    return is_library_function_of(names_, found.get(), code->get(), file, view_of(row), &equal_filename_);
  }
  auto *type = reinterpret_cast<PyTypeObject *>(owner);
  if (kind == Kind::slot_) {
    note_type(type);  // a slot changes with the type's namespace, and so its version tag
    std::string_view slot = view_of(row);
    if (slot == "__new__") {
      return type->tp_new == PyBaseObject_Type.tp_new;
    }
    if (slot == "__get__") {
      return type->tp_descr_get == nullptr;
    }
    return slot == "__getattribute__" ? type->tp_getattro == PyObject_GenericGetAttr
                                      : type->tp_setattro == PyObject_GenericSetAttr;
  }
  Ref found = type_lookup(type, name);
  if (kind == Kind::function_) {
    function_ = found.copy();
    return is_held_library_code(names_, Found{type, name, found.get()}, found.get(), code->get(), file,
                                view_of(row), &equal_filename_);
  }
  if (kind == Kind::member_) {
    return found && Py_IS_TYPE(found.get(), &PyMemberDescr_Type);
  }
  if (kind != Kind::property_) {
    return holds(row, found.get());
  }
  if (!found || !Py_IS_TYPE(found.get(), &PyProperty_Type)) {
    return false;
  }
  Ref getter = attribute(found.get(), names_[Name::property_getter]);
  return is_held_library_code(names_, Found{type, name, found.get()}, getter.get(), code->get(), file,
                              view_of(row), &equal_filename_);
}

// The builtins a module's code sees are its `__builtins__` (a module or its dict), which must be
// the interpreter's own; the module's own name of the builtin would shadow it.
bool RowCheck::is_unshadowed(PyObject *module, Name row) {
  PyObject *globals = PyModule_GetDict(module);
  if (builtins_user_.get() != module) {
    builtins_user_ = Ref::new_ref(module);
    Ref builtins = Ref::new_ref(entry(globals, names_[Name::module_builtins]));
    if (builtins && PyModule_Check(builtins.get())) {
      builtins = Ref::new_ref(PyModule_GetDict(builtins.get()));
    }
    PyObject *own = bound_module(Name::builtins_loaded);
    builtins_ = own != nullptr && builtins.get() == PyModule_GetDict(own) ? std::move(builtins) : Ref();
  }
  if (!builtins_) {
    return false;
  }
  Ref builtin = Ref::new_ref(entry(builtins_.get(), names_[row]));
  return holds(row, builtin.get()) && entry(globals, names_[row]) == nullptr;
}

namespace {

// One default of a DEFAULTS row, as the row writes it: None, True, False, an int, a 'text', a
// builtin type or exception by its name, a method of one as `type.name`, or a builtin function by
// its name; after `name=` for a keyword default.
struct Default {
  enum Form { identical, integer, str, method, builtin } form = identical;
  std::string_view key;        // a keyword default's name
  std::string_view text;       // str: the text; method: the method's name; builtin: its C name
  long number = 0;             // integer
  PyObject *object = nullptr;  // identical: the object; method: the type (the interpreter's own)
};

Default parse_default(std::string_view written) {
  for (auto [constant, object] : {std::pair{"None", Py_None}, {"True", Py_True}, {"False", Py_False}}) {
    if (written == constant) {
      return {Default::identical, {}, {}, 0, object};
    }
  }
  if (written.starts_with('\'')) {
    return {Default::str, {}, written.substr(1, written.size() - 2)};
  }
  long number = 0;
  const char *end = written.data() + written.size();
  if (auto [at, error] = std::from_chars(written.data(), end, number); error == std::errc{} && at == end) {
    return {Default::integer, {}, {}, number};
  }
  std::size_t dot = written.find('.');
  std::string_view builtin = written.substr(0, dot);
  const std::pair<std::string_view, PyObject *> builtin_objects[] = {
      {"ValueError", PyExc_ValueError},    {"dict", as_object(&PyDict_Type)},
      {"float", as_object(&PyFloat_Type)}, {"int", as_object(&PyLong_Type)},
      {"list", as_object(&PyList_Type)},   {"str", as_object(&PyUnicode_Type)},
      {"tuple", as_object(&PyTuple_Type)}};
  for (auto [object_name, object] : builtin_objects) {
    if (object_name == builtin) {
      return dot == std::string_view::npos ? Default{Default::identical, {}, {}, 0, object}
                                           : Default{Default::method, {}, written.substr(dot + 1), 0, object};
    }
  }
  return {Default::builtin, {}, written};
}

// A DEFAULTS row's text, items parted by ", ", made into its defaults.
std::vector<Default> parse_defaults(std::string_view written, bool keywords) {
  std::vector<Default> defaults;
  while (!written.empty()) {
    std::size_t comma = written.find(", ");
    std::string_view item = written.substr(0, comma);
    written.remove_prefix(comma == std::string_view::npos ? written.size() : comma + 2);
    std::string_view key;
    if (keywords) {
      std::size_t equals = item.find('=');
      key = item.substr(0, equals);
      item.remove_prefix(equals + 1);
    }
    defaults.push_back(parse_default(item));
    defaults.back().key = key;
  }
  return defaults;
}

// The defaults of a DEFAULTS row, parsed from its text at the first check of any.
const std::vector<Default> &defaults_of(Name row) {
  static const std::vector<std::vector<Default>> parsed = [] {
    std::vector<std::vector<Default>> rows(std::size(expected_rows));
    for (std::size_t index = 0; index < rows.size(); ++index) {
      const Expected &expected = expected_rows[index];
      if (expected.form == Expected::defaults || expected.form == Expected::keyword_defaults) {
        rows[index] = parse_defaults(expected.text, expected.form == Expected::keyword_defaults);
      }
    }
    return rows;
  }();
  return parsed[static_cast<std::size_t>(row) - first_row];
}

// Whether `value` is the default `expected`; `builtins` the builtins module, for a builtin function.
bool is_default(PyObject *value, const Default &expected, PyObject *builtins) {
  switch (expected.form) {
    case Default::identical: return value == expected.object;
    case Default::str: return PyUnicode_CheckExact(value) && utf8_of(value) == expected.text;
    case Default::integer: {
      int overflow = 0;
      return PyLong_CheckExact(value) && PyLong_AsLongAndOverflow(value, &overflow) == expected.number &&
             overflow == 0;
    }
    case Default::method: {
      Ref method_name = Ref::steal(
          PyUnicode_FromStringAndSize(expected.text.data(), static_cast<Py_ssize_t>(expected.text.size())));
      return value != nullptr &&
             value == _PyType_Lookup(reinterpret_cast<PyTypeObject *>(expected.object), method_name.get());
    }
    default: return is_builtin_function(value, builtins, expected.text);
  }
}

}  // namespace

// `defaults`, a function's `__defaults__` (a tuple) or `__kwdefaults__` (a dict, in its order),
// against the row's.
bool RowCheck::has_defaults(PyObject *defaults, Name row) {
  bool keywords = expected_of(row).form == Expected::keyword_defaults;
  if (defaults == nullptr || !(keywords ? PyDict_CheckExact(defaults) : PyTuple_CheckExact(defaults))) {
    return false;
  }
  const std::vector<Default> &expected = defaults_of(row);
  Py_ssize_t count = keywords ? PyDict_GET_SIZE(defaults) : PyTuple_GET_SIZE(defaults);
  if (count != static_cast<Py_ssize_t>(expected.size())) {
    return false;
  }
  Py_ssize_t position = 0;
  for (Py_ssize_t index = 0; index < count; ++index) {
    const Default &item = expected[static_cast<std::size_t>(index)];
    PyObject *key = nullptr;
    PyObject *value = keywords ? nullptr : PyTuple_GET_ITEM(defaults, index);
    if (keywords && (!PyDict_Next(defaults, &position, &key, &value) || !PyUnicode_CheckExact(key) ||
                     utf8_of(key) != item.key)) {
      return false;
    }
    PyObject *builtins = item.form == Default::builtin ? bound_module(Name::builtins_loaded) : nullptr;
    if (!is_default(value, item, builtins)) {
      return false;
    }
  }
  return true;
}

}  // namespace marks
