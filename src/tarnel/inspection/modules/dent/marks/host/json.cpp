// Host recognition for json (see json.hpp). The standard library's json is recognised without
// keeping any of its objects: each check looks at what the module holds right now.
#include "host/json.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "codec/writer.hpp"
#include "host/compat.hpp"
#include "host/recognise.hpp"
#include "host/versions.hpp"

namespace marks {

bool is_positive_infinity(const Context &, PyObject *value) {
  return PyFloat_CheckExact(value) && PyFloat_AS_DOUBLE(value) == HUGE_VAL;
}

namespace {

// Whether `json` is the standard library's module and `json.<function>` its own function, with
// exactly the standard defaults. `check` is the decision's one checker: the modules it has looked
// up serve its later rows.
bool is_standard_function(const Context &names, RowCheck &check, PyObject *json, Name function,
                          Name defaults) {
  // Nothing is read from an object that is not the loaded json module: reading its attributes
  // could run its code, which json.dumps and json.loads would not.
  Ref standard = loaded_module(names[Name::json_loaded]);
  return standard && standard.get() == json &&
         check.of(json, {function, defaults}, CodeModule{std::move(standard), Name::json_file});
}

// The submodule `json.<part>` and its class `<class_name>`, when `json.<class_name>` is that
// plain class of Python code, the same the submodule names, and the class's rows hold.
struct StandardClass {
  CodeModule module;
  Ref type;
};

// The rows of such a submodule and class: the module, its file, the class as json names it and
// as the submodule does.
struct ClassRows {
  Name module;
  Name file;
  Name class_in_json;
  Name class_in_module;
};

constexpr ClassRows encoder_rows{Name::json_encoder_loaded, Name::json_encoder_file, Name::json_encoder_class,
                                 Name::json_encoder_own_class};
constexpr ClassRows decoder_rows{Name::json_decoder_loaded, Name::json_decoder_file, Name::json_decoder_class,
                                 Name::json_decoder_own_class};

bool find_standard_class(const Context &names, RowCheck &check, PyObject *json, const ClassRows &rows,
                         std::initializer_list<Name> class_rows, StandardClass &found) {
  found.module = {loaded_module(names[rows.module]), rows.file};
  found.type = attribute(json, names[rows.class_in_json]);
  return found.module.module && found.type &&
         found.type.get() == attribute(found.module.get(), names[rows.class_in_module]).get() &&
         PyType_CheckExact(found.type.get()) &&
         PyType_HasFeature(reinterpret_cast<PyTypeObject *>(found.type.get()), Py_TPFLAGS_HEAPTYPE) &&
         check.of(found.type.get(), class_rows, found.module);
}

// Whether `pattern` is a compiled regular expression of `text` with `flags`: an object of the
// re module's own immutable type, whose methods are its C code.
bool is_pattern_of(const Context &names, PyObject *pattern, const char *source_text, long flags) {
  if (pattern == nullptr || !PyType_HasFeature(Py_TYPE(pattern), Py_TPFLAGS_IMMUTABLETYPE) ||
      std::strcmp(Py_TYPE(pattern)->tp_name, "re.Pattern") != 0) {
    return false;
  }
  Grounds unchanging;  // a pattern's source and flags are read-only members
  NotingLookups not_noted(unchanging);
  Ref source = attribute(pattern, names[Name::pattern_source]);
  Ref pattern_flags = attribute(pattern, names[Name::flags]);
  int overflow = 0;  // flags too big for a long are no flags of a standard pattern
  return is_text(source.get(), source_text) && pattern_flags && PyLong_CheckExact(pattern_flags.get()) &&
         PyLong_AsLongAndOverflow(pattern_flags.get(), &overflow) == flags && overflow == 0;
}

}  // namespace

bool is_none_or_native_encoder(const Context &names, PyObject *encoder) {
  Ref accelerator = loaded_module(names[Name::json_accelerator_loaded]);
  Ref native = accelerator ? attribute(accelerator.get(), names[Name::json_native_make_encoder]) : Ref();
  return encoder == Py_None || (native && encoder == native.get());
}

bool is_escape_pattern(const Context &names, PyObject *pattern) {
  constexpr long unicode_flag = 32;
  return is_pattern_of(names, pattern, "[\\x00-\\x1f\\\\\"\\b\\f\\n\\r\\t]", unicode_flag);
}

bool is_escape_table(const Context &, PyObject *table) {
  if (!PyDict_CheckExact(table) || PyDict_GET_SIZE(table) != 0x20 + 2) {
    return false;
  }
  for (unsigned character = 0; character <= '\\'; ++character) {
    if (character >= 0x20 && character != '"' && character != '\\') {
      continue;
    }
    Ref key = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(character)));
    PyObject *value = PyDict_GetItemWithError(table, key.get());
    std::array<char, 6> buffer;
    std::string_view escape = escape_of(static_cast<unsigned char>(character), buffer);
    if (value == nullptr || !PyUnicode_CheckExact(value) ||
        PyUnicode_CompareWithASCIIString(value, std::string(escape).c_str()) != 0) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

bool is_whitespace_match(const Context &names, PyObject *defaults) {
  PyObject *match = PyTuple_CheckExact(defaults) && PyTuple_GET_SIZE(defaults) == 1
                        ? PyTuple_GET_ITEM(defaults, 0)
                        : nullptr;
  PyObject *pattern = match != nullptr && PyCFunction_Check(match) ? PyCFunction_GET_SELF(match) : nullptr;
  constexpr long whitespace_flags = 8 | 16 | 32 | 64;  // MULTILINE | DOTALL | UNICODE | VERBOSE
  return is_builtin_function(match, pattern, "match") &&
         is_pattern_of(names, pattern, "[ \\t\\n\\r]*", whitespace_flags);
}

// `json.dumps(data, ensure_ascii=False, indent=2)` runs JSONEncoder's pure-Python iterencode
// with the module's encode_basestring; all of that must be the library's own.
bool is_standard_encoder(const Context &names, PyObject *json) {
  StandardClass encoder;
  RowCheck check(names);
  if (!is_proven(FastPath::json_writer) ||
      !is_standard_function(names, check, json, Name::json_dumps, Name::json_dumps_defaults) ||
      !find_standard_class(names, check, json, encoder_rows,
                           {Name::json_encoder_init, Name::json_encoder_encode, Name::json_encoder_iterencode,
                            Name::json_key_separator, Name::json_item_separator},
                           encoder) ||
      !check.of(encoder.module.get(),
                {Name::json_c_make_encoder, Name::json_make_iterencode, Name::json_make_iterencode_defaults,
                 Name::json_infinity},
                encoder.module)) {
    return false;
  }
  if (check.of(encoder.module.get(), {Name::json_encode_basestring})) {
    return true;
  }
  // Else it must be the pure-Python escaper, escaping by its tables: the row of the one escaper
  // cannot also say the other.
  Ref escape = attribute(encoder.module.get(), names[Name::json_encode_basestring]);
  Ref file = attribute(encoder.module.get(), names[Name::json_encoder_file]);
  return is_library_function(names, escape.get(), encoder.module.get(), file.get(), "py_encode_basestring") &&
         check.of(encoder.module.get(), {Name::json_escape, Name::json_escape_table});
}

namespace {

// The objects json.loads hands out for the three constants: its scanner's `parse_constant` must
// be the `__getitem__` of a plain dict holding them. Nothing of the scanner or the dict's type can
// change: only the dict's entries are noted.
bool find_standard_constants(const Context &names, StandardDecoder &found) {
  Ref parse_constant;
  Ref getitem_method;
  PyObject *table = nullptr;
  {
    Grounds unchanging;
    NotingLookups not_noted(unchanging);
    parse_constant = attribute(found.scanner.get(), names[Name::json_scanner_parse_constant]);
    table = parse_constant && PyCFunction_Check(parse_constant.get())
                ? PyCFunction_GET_SELF(parse_constant.get())
                : nullptr;
    if (table == nullptr || !PyDict_CheckExact(table)) {
      return false;
    }
    getitem_method = attribute(table, names[Name::getitem_method]);
  }
  if (!getitem_method || !PyCFunction_Check(getitem_method.get()) ||
      PyCFunction_GET_FUNCTION(getitem_method.get()) != PyCFunction_GET_FUNCTION(parse_constant.get())) {
    return false;
  }
  // Each held at once: a key of another type in the table may run Python code in the next look.
  found.nan = Ref::new_ref(entry(table, names[Name::json_constant_nan]));
  found.infinity = Ref::new_ref(entry(table, names[Name::json_constant_infinity]));
  found.negative_infinity = Ref::new_ref(entry(table, names[Name::json_constant_negative_infinity]));
  return found.nan && found.infinity && found.negative_infinity;
}

// `decoder.scan_once`, an attribute of an instance, which no note holds.
Ref scanner_of(const Context &names, PyObject *decoder) {
  Grounds read_again;  // by StandardDecoder::is_current
  NotingLookups not_noted(read_again);
  return attribute(decoder, names[Name::json_scanner]);
}

}  // namespace

// `json.loads(text)` with no options decodes with `json._default_decoder`, whose `decode` skips
// whitespace with the standard pattern and whose scanner must be the library's C scanner with
// its standard settings.
std::optional<StandardDecoder> judge_standard_decoder(RowCheck &check, PyObject *json) {
  const Context &names = check.names();
  StandardClass decoder_class;
  if (!is_proven(FastPath::json_reader) ||
      !is_standard_function(names, check, json, Name::json_loads, Name::json_loads_defaults) ||
      !find_standard_class(
          names, check, json, decoder_rows,
          {Name::json_decoder_decode, Name::json_decoder_decode_defaults, Name::json_decoder_raw_decode},
          decoder_class)) {
    return std::nullopt;
  }
  StandardDecoder found;
  found.json = Ref::new_ref(json);
  found.decoder = attribute(json, names[Name::json_default_decoder]);
  if (!found.decoder || as_object(Py_TYPE(found.decoder.get())) != decoder_class.type.get()) {
    return std::nullopt;
  }
  note_type_of(found.decoder.get());
  Ref accelerator = loaded_module(names[Name::json_accelerator_loaded]);
  Ref scanner_type = accelerator ? attribute(accelerator.get(), names[Name::json_scanner_type]) : Ref();
  found.scanner = scanner_of(names, found.decoder.get());
  if (!scanner_type || !found.scanner || as_object(Py_TYPE(found.scanner.get())) != scanner_type.get()) {
    return std::nullopt;
  }
  note_type_of(found.scanner.get());
  bool standard_settings = false;
  {
    Grounds unchanging;  // the scanner's settings are read-only members, found through its type
    NotingLookups not_noted(unchanging);
    standard_settings =
        check.of(found.scanner.get(),
                 {Name::json_scanner_strict, Name::json_scanner_parse_float, Name::json_scanner_parse_int,
                  Name::json_scanner_object_hook, Name::json_scanner_pairs_hook});
  }
  if (!standard_settings || !find_standard_constants(names, found)) {
    return std::nullopt;
  }
  return found;
}

bool StandardDecoder::is_current(const Context &names, PyObject *json) const {
  return json == this->json.get() && scanner_of(names, decoder.get()).get() == scanner.get();
}

Constants StandardDecoder::constants() const {
  return Constants{nan.copy(), infinity.copy(), negative_infinity.copy(), loads_deepest()};
}

std::optional<Constants> standard_decoder(const Context &names, PyObject *json) {
  RowCheck check(names);
  std::optional<StandardDecoder> decoder = judge_standard_decoder(check, json);
  return decoder ? std::optional<Constants>(decoder->constants()) : std::nullopt;
}

namespace {

// More than the frames the plain store's own functions (an operation, load or _save, their
// helpers) and json's around its first container (loads, decode, raw_decode and the scanner's
// call; dumps, encode, iterencode and _iterencode), and those a value at the innermost level
// adds (a float's repr): a nesting this much below the calls left cannot reach the limit.
constexpr int frames_around_containers = 24;

int deepest_within(int containers_left, int python_frames_left, bool overflowed) {
  if (overflowed || python_frames_left < frames_around_containers) {
    return 0;
  }
  return containers_left - frames_around_containers;
}

}  // namespace

// json.loads's C scanner counts each container with Py_EnterRecursiveCall (" while decoding a
// JSON object from a unicode string"), which counts against the recursion limit up to 3.11 and
// against the C recursion limit from 3.12.
int loads_deepest() {
  RecursionRoom room = recursion_room();
  return deepest_within(room.c, room.python, room.overflowed);
}

// The indented json.dumps runs the pure-Python encoder up to 3.12, one generator frame for each
// container, and the C encoder from 3.13, one Py_EnterRecursiveCall for each.
int dumps_deepest() {
  RecursionRoom room = recursion_room();
#if PY_VERSION_HEX >= 0x030D0000
  return deepest_within(room.c, room.python, room.overflowed);
#else
  return deepest_within(room.python, room.python, room.overflowed);
#endif
}

}  // namespace marks
