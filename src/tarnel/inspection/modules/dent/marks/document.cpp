// The marks document: one defect mark, reading and atomically writing marks.json, and the
// locked update every changing operation runs in.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "store.hpp"
#include "write_path.hpp"

namespace marks {
namespace {

// `type(object).name` bound to `object`, the lookup a `with` statement makes.
Ref lookup_special(PyObject *object, PyObject *name, const char *missing_message) {
  PyObject *found = _PyType_Lookup(Py_TYPE(object), name);
  if (found == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, missing_message, Py_TYPE(object)->tp_name);
    }
    throw PyError{};
  }
  Ref descriptor = Ref::new_ref(found);
  descrgetfunc bind = Py_TYPE(descriptor.get())->tp_descr_get;
  if (bind == nullptr) {
    return descriptor;
  }
  return Ref::steal(bind(descriptor.get(), object, reinterpret_cast<PyObject *>(Py_TYPE(object))));
}

class FileDescriptor {
 public:
  FileDescriptor() = default;
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  void reset(int fd) { fd_ = fd; }
  int get() const { return fd_; }
  // Closes the descriptor, raising what close(2) reports.
  void close() {
    if (::close(std::exchange(fd_, -1)) < 0) {
      raise_os_error(errno, nullptr);
    }
  }

 private:
  int fd_ = -1;
};

// Lists the directory that holds the file `name`: a FUSE client that answers with readdirplus
// links every name there to the file it names now, where a plain lookup may still be answered from
// the client's cache. Best effort: what fails here shows in what follows.
void refresh_names_beside(const char *name) {
  std::string directory(name);
  std::size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
  Py_BEGIN_ALLOW_THREADS;
  if (DIR *entries = ::opendir(directory.c_str())) {
    while (::readdir(entries) != nullptr) {
    }
    ::closedir(entries);
  }
  Py_END_ALLOW_THREADS;
}

// The exclusive flock on marks.json.lock that keeps other processes out of a read-modify-write.
// Closing the descriptor releases it, also when the process dies.
class StoreLock {
 public:
  StoreLock(const Context &context, PyObject *product_id, StoreAccess access) {
    Ref bundle = context.call_global(Name::bundle_dir, {product_id});
    if (access == StoreAccess::create) {
      call_method(bundle.get(), context[Name::mkdir], {},
                  {{context[Name::parents], Py_True}, {context[Name::exist_ok], Py_True}});
    } else if (!truthy(call_method(bundle.get(), context[Name::is_dir]).get())) {
      return;  // no store: an edit of it finds nothing and writes nothing
    }
    // Opened and locked with the errors os.open and fcntl.flock raise.
    Ref name = Ref::steal(PyOS_FSPath(join(bundle.get(), context[Name::lock_file]).get()));
    PyObject *encoded = nullptr;
    if (PyUnicode_FSConverter(name.get(), &encoded) == 0) {
      throw PyError{};
    }
    Ref encoded_path = Ref::steal(encoded);
    const char *file_name = PyBytes_AS_STRING(encoded);
    int fd;
    int error;
    Py_BEGIN_ALLOW_THREADS;
    fd = ::open(file_name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    error = errno;
    Py_END_ALLOW_THREADS;
    if (fd < 0) {
      raise_os_error(error, name.get());
    }
    fd_.reset(fd);
    for (;;) {
      int status;
      Py_BEGIN_ALLOW_THREADS;
      status = ::flock(fd, LOCK_EX);
      error = errno;
      Py_END_ALLOW_THREADS;
      if (status == 0) {
        // Another client's save may have renamed a new marks.json over the name that this
        // client's cache still maps to the old file; the read under the lock must see that save.
        refresh_names_beside(file_name);
        return;
      }
      if (error != EINTR) {
        raise_os_error(error, nullptr);
      }
      check(PyErr_CheckSignals());
    }
  }

 private:
  FileDescriptor fd_;
};

// The standard library's json is recognised without keeping any of its objects: each check
// looks at what the module holds right now.

// Whether `json` is the standard library's module and `json.<name>` its own function, with
// exactly the standard keyword defaults.
bool is_standard_function(PyObject *json, const char *name,
                          std::initializer_list<std::pair<const char *, PyObject *>> defaults) {
  Ref standard = loaded_module("json");
  Ref file = attribute(json, "__file__");
  Ref function = attribute(json, name);
  return standard && standard.get() == json && file && PyUnicode_Check(file.get()) &&
         is_function_of(function.get(), file.get(), name) &&
         PyFunction_GET_GLOBALS(function.get()) == PyModule_GetDict(json) &&
         has_keyword_defaults(function.get(), defaults);
}

// The submodule `json.<part>` and its class `<class_name>`, when `json.<class_name>` is that
// plain class and the given methods are the submodule's own code.
struct StandardClass {
  Ref module;
  Ref file;
  PyObject *methods = nullptr;  // the class's namespace, borrowed from the class
  Ref type;
};

bool find_standard_class(PyObject *json, const char *part, const char *class_name,
                         std::initializer_list<const char *> methods, StandardClass &found) {
  found.module = loaded_module(part);
  found.file = found.module ? attribute(found.module.get(), "__file__") : Ref();
  found.type = attribute(json, class_name);
  if (!found.file || !PyUnicode_Check(found.file.get()) || !found.type ||
      found.type.get() != attribute(found.module.get(), class_name).get() ||
      !PyType_CheckExact(found.type.get())) {
    return false;
  }
  found.methods = reinterpret_cast<PyTypeObject *>(found.type.get())->tp_dict;
  for (const char *method : methods) {
    if (!is_function_of(PyDict_GetItemString(found.methods, method), found.file.get(), method)) {
      return false;
    }
  }
  return true;
}

// From 3.13 an indented json.dumps runs json.encoder's `c_make_encoder`, when it is not None,
// in place of `_make_iterencode`: it must be _json's.
bool runs_standard_c_encoder(PyObject *encoder_module) {
  if (PY_VERSION_HEX < 0x030D0000) {
    return true;
  }
  Ref encoder = attribute(encoder_module, "c_make_encoder");
  Ref accelerator = loaded_module("_json");
  Ref native_encoder = accelerator ? attribute(accelerator.get(), "make_encoder") : Ref();
  return encoder && (encoder.get() == Py_None || (native_encoder && encoder.get() == native_encoder.get()));
}

// Whether `pattern` is a compiled regular expression of `text` with `flags`: an object of the
// re module's own immutable type, whose methods are its C code.
bool is_pattern_of(PyObject *pattern, const char *text, long flags) {
  if (pattern == nullptr || !PyType_HasFeature(Py_TYPE(pattern), Py_TPFLAGS_IMMUTABLETYPE) ||
      std::strcmp(Py_TYPE(pattern)->tp_name, "re.Pattern") != 0) {
    return false;
  }
  Ref source = attribute(pattern, "pattern");
  Ref pattern_flags = attribute(pattern, "flags");
  return is_text(source.get(), text) && pattern_flags && PyLong_CheckExact(pattern_flags.get()) &&
         PyLong_AsLong(pattern_flags.get()) == flags;
}

// The escape json.dumps writes for a character below 0x20, '"' or '\\', made in `buffer`.
std::string_view escape_of(unsigned char character, std::array<char, 6> &buffer) {
  switch (character) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      buffer = {'\\', 'u', '0', '0', hex[character >> 4], hex[character & 0xf]};
      return {buffer.data(), buffer.size()};
    }
  }
}

// Whether json.encoder's pure-Python escaper escapes as the encoder here does: its ESCAPE
// pattern finds the characters below 0x20, '"' and '\\', and ESCAPE_DCT holds exactly their
// escapes.
bool has_standard_escape_tables(PyObject *encoder_module) {
  Ref pattern = attribute(encoder_module, "ESCAPE");
  Ref table = attribute(encoder_module, "ESCAPE_DCT");
  constexpr long unicode_flag = 32;
  if (!is_pattern_of(pattern.get(), "[\\x00-\\x1f\\\\\"\\b\\f\\n\\r\\t]", unicode_flag) || !table ||
      !PyDict_CheckExact(table.get()) || PyDict_GET_SIZE(table.get()) != 0x20 + 2) {
    return false;
  }
  for (unsigned character = 0; character <= '\\'; ++character) {
    if (character >= 0x20 && character != '"' && character != '\\') {
      continue;
    }
    Ref key = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(character)));
    PyObject *value = PyDict_GetItemWithError(table.get(), key.get());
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

// Whether `_make_iterencode` still binds the builtins it uses as its defaults: ValueError, dict,
// float, id, int, isinstance, list, str, tuple and int.__repr__.
bool has_builtin_defaults(PyObject *make_iterencode) {
  PyObject *defaults = PyFunction_GET_DEFAULTS(make_iterencode);
  Ref builtins = loaded_module("builtins");
  if (defaults == nullptr || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 10 || !builtins) {
    return false;
  }
  auto is_type = [&](Py_ssize_t index, PyTypeObject &type) {
    return PyTuple_GET_ITEM(defaults, index) == reinterpret_cast<PyObject *>(&type);
  };
  auto is_builtin = [&](Py_ssize_t index, const char *name) {
    return is_builtin_function(PyTuple_GET_ITEM(defaults, index), builtins.get(), name);
  };
  return PyTuple_GET_ITEM(defaults, 0) == PyExc_ValueError && is_type(1, PyDict_Type) &&
         is_type(2, PyFloat_Type) && is_builtin(3, "id") && is_type(4, PyLong_Type) &&
         is_builtin(5, "isinstance") && is_type(6, PyList_Type) && is_type(7, PyUnicode_Type) &&
         is_type(8, PyTuple_Type) &&
         PyTuple_GET_ITEM(defaults, 9) == _PyType_Lookup(&PyLong_Type, text("__repr__").get());
}

// `json.dumps(data, ensure_ascii=False, indent=2)` runs JSONEncoder's pure-Python iterencode
// with the module's encode_basestring; all of that must be the library's own.
bool is_standard_encoder(PyObject *json) {
  StandardClass encoder;
  if (!is_proven(FastPath::json_writer) ||
      !is_standard_function(json, "dumps",
                            {{"skipkeys", Py_False},
                             {"ensure_ascii", Py_True},
                             {"check_circular", Py_True},
                             {"allow_nan", Py_True},
                             {"cls", Py_None},
                             {"indent", Py_None},
                             {"separators", Py_None},
                             {"default", Py_None},
                             {"sort_keys", Py_False}}) ||
      !find_standard_class(json, "json.encoder", "JSONEncoder", {"__init__", "encode", "iterencode"},
                           encoder) ||
      !runs_standard_c_encoder(encoder.module.get()) ||
      !is_text(PyDict_GetItemString(encoder.methods, "key_separator"), ": ") ||
      !is_text(PyDict_GetItemString(encoder.methods, "item_separator"), ", ") ||
      !is_function_of(attribute(encoder.module.get(), "_make_iterencode").get(), encoder.file.get(),
                      "_make_iterencode") ||
      !has_builtin_defaults(attribute(encoder.module.get(), "_make_iterencode").get())) {
    return false;
  }
  Ref infinity = attribute(encoder.module.get(), "INFINITY");
  if (!infinity || !PyFloat_CheckExact(infinity.get()) || PyFloat_AS_DOUBLE(infinity.get()) != HUGE_VAL) {
    return false;
  }
  Ref escape = attribute(encoder.module.get(), "encode_basestring");
  Ref accelerator = loaded_module("_json");
  Ref native_escape = accelerator ? attribute(accelerator.get(), "encode_basestring") : Ref();
  if (escape && native_escape && escape.get() == native_escape.get()) {
    return true;
  }
  return is_function_of(escape.get(), encoder.file.get(), "py_encode_basestring") &&
         PyFunction_GET_GLOBALS(escape.get()) == PyModule_GetDict(encoder.module.get()) &&
         has_standard_escape_tables(encoder.module.get());
}

// The objects json.loads hands out for NaN, Infinity and -Infinity.
struct Constants {
  Ref nan;
  Ref infinity;
  Ref negative_infinity;
};

// The objects json.loads hands out for the three constants: its scanner's `parse_constant` must
// be the `__getitem__` of a plain dict holding them.
std::optional<Constants> standard_constants(PyObject *scanner) {
  Ref parse_constant = attribute(scanner, "parse_constant");
  PyObject *table = parse_constant && PyCFunction_Check(parse_constant.get())
                        ? PyCFunction_GET_SELF(parse_constant.get())
                        : nullptr;
  if (table == nullptr || !PyDict_CheckExact(table)) {
    return std::nullopt;
  }
  Ref getitem_method = attribute(table, "__getitem__");
  if (!getitem_method || !PyCFunction_Check(getitem_method.get()) ||
      PyCFunction_GET_FUNCTION(getitem_method.get()) != PyCFunction_GET_FUNCTION(parse_constant.get())) {
    return std::nullopt;
  }
  PyObject *nan = PyDict_GetItemString(table, "NaN");
  PyObject *infinity = PyDict_GetItemString(table, "Infinity");
  PyObject *negative_infinity = PyDict_GetItemString(table, "-Infinity");
  if (nan == nullptr || infinity == nullptr || negative_infinity == nullptr) {
    return std::nullopt;
  }
  return Constants{Ref::new_ref(nan), Ref::new_ref(infinity), Ref::new_ref(negative_infinity)};
}

// `json.loads(text)` with no options decodes with `json._default_decoder`, whose `decode` skips
// whitespace with the standard pattern and whose scanner must be the library's C scanner with
// its standard settings. Gives the scanner's constants.
std::optional<Constants> standard_decoder(PyObject *json) {
  StandardClass decoder_class;
  if (!is_proven(FastPath::json_reader) ||
      !is_standard_function(json, "loads",
                            {{"cls", Py_None},
                             {"object_hook", Py_None},
                             {"parse_float", Py_None},
                             {"parse_int", Py_None},
                             {"parse_constant", Py_None},
                             {"object_pairs_hook", Py_None}}) ||
      !find_standard_class(json, "json.decoder", "JSONDecoder", {"decode", "raw_decode"}, decoder_class)) {
    return std::nullopt;
  }
  // decode(self, s, _w=WHITESPACE.match)
  PyObject *whitespace = PyFunction_GET_DEFAULTS(PyDict_GetItemString(decoder_class.methods, "decode"));
  PyObject *match =
      whitespace != nullptr && PyTuple_CheckExact(whitespace) && PyTuple_GET_SIZE(whitespace) == 1
          ? PyTuple_GET_ITEM(whitespace, 0)
          : nullptr;
  PyObject *pattern = match != nullptr && PyCFunction_Check(match) ? PyCFunction_GET_SELF(match) : nullptr;
  constexpr long whitespace_flags = 8 | 16 | 32 | 64;  // MULTILINE | DOTALL | UNICODE | VERBOSE
  if (!is_builtin_function(match, pattern, "match") ||
      !is_pattern_of(pattern, "[ \\t\\n\\r]*", whitespace_flags)) {
    return std::nullopt;
  }
  Ref decoder = attribute(json, "_default_decoder");
  if (!decoder || reinterpret_cast<PyObject *>(Py_TYPE(decoder.get())) != decoder_class.type.get()) {
    return std::nullopt;
  }
  Ref accelerator = loaded_module("_json");
  Ref scanner_type = accelerator ? attribute(accelerator.get(), "make_scanner") : Ref();
  Ref scanner = attribute(decoder.get(), "scan_once");
  if (!scanner_type || !scanner ||
      reinterpret_cast<PyObject *>(Py_TYPE(scanner.get())) != scanner_type.get()) {
    return std::nullopt;
  }
  Ref strict = attribute(scanner.get(), "strict");
  Ref parse_float = attribute(scanner.get(), "parse_float");
  Ref parse_int = attribute(scanner.get(), "parse_int");
  Ref object_hook = attribute(scanner.get(), "object_hook");
  Ref pairs_hook = attribute(scanner.get(), "object_pairs_hook");
  if (!strict || strict.get() != Py_True ||
      parse_float.get() != reinterpret_cast<PyObject *>(&PyFloat_Type) ||
      parse_int.get() != reinterpret_cast<PyObject *>(&PyLong_Type) || object_hook.get() != Py_None ||
      pairs_hook.get() != Py_None) {
    return std::nullopt;
  }
  return standard_constants(scanner.get());
}

// UTF-8 text grown with the raw allocator, so that memory tracing sees it.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer &) = delete;
  TextBuffer &operator=(const TextBuffer &) = delete;
  ~TextBuffer() { PyMem_RawFree(data_); }

  void append(const char *text, std::size_t count) {
    reserve(count);
    std::memcpy(data_ + size_, text, count);
    size_ += count;
  }
  void push(char character) {
    reserve(1);
    data_[size_++] = character;
  }
  // Room for `count` more bytes; returns where they go.
  char *extend(std::size_t count) {
    reserve(count);
    char *start = data_ + size_;
    size_ += count;
    return start;
  }
  Ref text() const {
    return Ref::steal(PyUnicode_DecodeUTF8(data_, static_cast<Py_ssize_t>(size_), nullptr));
  }
  std::string_view bytes() const { return {data_, size_}; }

 private:
  void reserve(std::size_t extra) {
    if (size_ + extra <= capacity_) {
      return;
    }
    std::size_t wanted = std::max(size_ + extra, capacity_ * 2 + 4096);
    char *grown = static_cast<char *>(PyMem_RawRealloc(data_, wanted));
    if (grown == nullptr) {
      PyErr_NoMemory();
      throw PyError{};
    }
    data_ = grown;
    capacity_ = wanted;
  }

  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The text `json.dumps(value, ensure_ascii=False, indent=2)` makes, for documents of exact
// dicts, lists, strs, ints, floats, bools and None. Anything else is left to json.dumps itself.
class Encoder {
 public:
  // False: the value holds something this encoder does not write exactly.
  bool encode(PyObject *value) { return write(value, 0); }
  Ref text() const { return out_.text(); }
  std::string_view bytes() const { return out_.bytes(); }

 private:
  static constexpr int max_depth = 200;

  bool write(PyObject *value, int depth) {
    if (PyUnicode_CheckExact(value)) {
      return write_string(value);
    }
    if (value == Py_None) {
      out_.append("null", 4);
    } else if (value == Py_True) {
      out_.append("true", 4);
    } else if (value == Py_False) {
      out_.append("false", 5);
    } else if (PyLong_CheckExact(value)) {
      return write_integer(value);
    } else if (PyFloat_CheckExact(value)) {
      return write_float(PyFloat_AS_DOUBLE(value));
    } else if (PyList_CheckExact(value)) {
      return write_list(value, depth + 1);
    } else if (PyDict_CheckExact(value)) {
      return write_dict(value, depth + 1);
    } else {
      return false;
    }
    return true;
  }

  void newline(int depth) {
    char *line = out_.extend(1 + 2 * static_cast<std::size_t>(depth));
    line[0] = '\n';
    std::memset(line + 1, ' ', 2 * static_cast<std::size_t>(depth));
  }

  bool write_list(PyObject *list, int depth) {
    Py_ssize_t count = PyList_GET_SIZE(list);
    if (count == 0) {
      out_.append("[]", 2);
      return true;
    }
    if (depth > max_depth) {
      return false;
    }
    out_.push('[');
    for (Py_ssize_t index = 0; index < count; ++index) {
      if (index != 0) {
        out_.push(',');
      }
      newline(depth);
      if (!write(PyList_GET_ITEM(list, index), depth)) {
        return false;
      }
    }
    newline(depth - 1);
    out_.push(']');
    return true;
  }

  bool write_dict(PyObject *dict, int depth) {
    if (PyDict_GET_SIZE(dict) == 0) {
      out_.append("{}", 2);
      return true;
    }
    if (depth > max_depth) {
      return false;
    }
    out_.push('{');
    Py_ssize_t position = 0;
    PyObject *key;
    PyObject *value;
    bool first = true;
    while (PyDict_Next(dict, &position, &key, &value)) {
      if (!first) {
        out_.push(',');
      }
      first = false;
      newline(depth);
      if (!PyUnicode_CheckExact(key) || !write_string(key)) {
        return false;
      }
      out_.append(": ", 2);
      if (!write(value, depth)) {
        return false;
      }
    }
    newline(depth - 1);
    out_.push('}');
    return true;
  }

  bool write_string(PyObject *text) {
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();  // lone surrogates: json.dumps keeps them, and write_text rejects them
      return false;
    }
    out_.push('"');
    const char *run = utf8;
    const char *end = utf8 + size;
    for (const char *at = utf8; at != end; ++at) {
      unsigned char character = static_cast<unsigned char>(*at);
      if (character >= 0x20 && character != '"' && character != '\\') {
        continue;
      }
      out_.append(run, static_cast<std::size_t>(at - run));
      run = at + 1;
      write_escape(character);
    }
    out_.append(run, static_cast<std::size_t>(end - run));
    out_.push('"');
    return true;
  }

  void write_escape(unsigned char character) {
    std::array<char, 6> buffer;
    std::string_view escape = escape_of(character, buffer);
    out_.append(escape.data(), escape.size());
  }

  bool write_integer(PyObject *value) {
    int overflow = 0;
    long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (small == -1 && PyErr_Occurred()) {
      throw PyError{};
    }
    if (overflow == 0) {
      char digits[24];
      char *end = std::to_chars(digits, digits + sizeof digits, small).ptr;
      out_.append(digits, static_cast<std::size_t>(end - digits));
      return true;
    }
    PyObject *text = PyLong_Type.tp_repr(value);
    if (text == nullptr) {
      PyErr_Clear();  // past the digit limit: json.dumps raises the host's error
      return false;
    }
    Ref owned = Ref::steal(text);
    Py_ssize_t size;
    const char *ascii = PyUnicode_AsUTF8AndSize(text, &size);
    if (ascii == nullptr) {
      throw PyError{};
    }
    out_.append(ascii, static_cast<std::size_t>(size));
    return true;
  }

  bool write_float(double value) {
    if (std::isnan(value)) {
      out_.append("NaN", 3);
    } else if (std::isinf(value)) {
      value > 0 ? out_.append("Infinity", 8) : out_.append("-Infinity", 9);
    } else if (!write_tenths(value)) {
      char *text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      if (text == nullptr) {
        throw PyError{};
      }
      out_.append(text, std::strlen(text));
      PyMem_Free(text);
    }
    return true;
  }

  // The repr of the double nearest to k/10 for |k| < 10^15 is k/10 written with one decimal:
  // doubles there lie closer together than 0.05, so no shorter text reads back the same.
  bool write_tenths(double value) {
    if (!(std::fabs(value) < 1e14)) {
      return false;
    }
    double scaled = std::nearbyint(value * 10);
    long long tenths = static_cast<long long>(scaled);
    if (static_cast<double>(tenths) / 10 != value) {
      return false;
    }
    if (tenths == 0 && std::signbit(value)) {
      out_.append("-0.0", 4);
      return true;
    }
    char digits[24];
    char *end = digits;
    if (tenths < 0) {
      *end++ = '-';
    }
    unsigned long long magnitude = tenths < 0 ? 0ULL - static_cast<unsigned long long>(tenths) : tenths;
    end = std::to_chars(end, digits + sizeof digits, magnitude / 10).ptr;
    *end++ = '.';
    *end++ = static_cast<char>('0' + magnitude % 10);
    out_.append(digits, static_cast<std::size_t>(end - digits));
    return true;
  }

  TextBuffer out_;
};

// Recently seen object keys: a marks file repeats a handful of short keys ("points", "x", ...)
// thousands of times, and one shared str for each saves making them anew.
class KeyCache {
 public:
  // The str of the `length` characters at `characters`, made by `make()` unless a cached one is
  // equal. With `ascii_only`, keys holding other characters are never cached.
  template <class Char, class Make>
  Ref get(const Char *characters, Py_ssize_t length, bool ascii_only, Make &&make) {
    if (length > max_length) {
      return make();
    }
    // A short key of one-byte characters is its own hash and its own comparison.
    std::uint64_t packed = 0;
    Py_UCS4 seen = 0;
    for (Py_ssize_t index = 0; index < length; ++index) {
      seen |= characters[index];
      packed |= static_cast<std::uint64_t>(characters[index] & 0xff) << (8 * index);
    }
    if (seen >= (ascii_only ? 0x80u : 0x100u)) {
      return make();
    }
    Slot &slot = slots_[(packed * 0x9e3779b97f4a7c15u + static_cast<std::uint64_t>(length)) >> 58];
    if (slot.text && slot.length == length && slot.packed == packed) {
      return slot.text.copy();
    }
    Ref made = make();
    if (made) {
      slot = Slot{made.copy(), packed, length};
    }
    return made;
  }

 private:
  static constexpr Py_ssize_t max_length = 8;
  struct Slot {
    Ref text;
    std::uint64_t packed = 0;
    Py_ssize_t length = 0;
  };
  std::array<Slot, 64> slots_;
};

// The values `json.loads` builds from a text, for texts its scanner accepts; anything else is
// rejected and left to json.loads itself, which then raises or decides. The text is a str's
// code units, or (`is_utf8`) the UTF-8 bytes of the text, whose strings are then decoded
// strictly: an invalid byte anywhere is rejected, in a string by the decoder and elsewhere as
// no JSON.
template <class Char, bool is_utf8 = false>
class Parser {
 public:
  Parser(PyObject *text, const Char *characters, Py_ssize_t length, const Constants &constants)
      : text_(text), at_(characters), begin_(characters), end_(characters + length), constants_(constants) {}

  // An empty Ref, with no error set, when the text is left to json.loads.
  Ref parse() {
    skip_space();
    Ref value = parse_value(0);
    if (!value) {
      return value;
    }
    skip_space();
    return at_ == end_ ? std::move(value) : Ref();
  }

  // The frames of a plain marks document, each record as `sink` makes it: a dict of each frame
  // name to the sink's value, with no document made. An empty Ref, with no error set, for any
  // other text: not one object holding one "frames" object of objects, a frame name twice, a
  // record the sink leaves, or a text the parser rejects. Such a text is then parsed whole.
  Ref parse_frames(const Context &names, FrameSink &sink) {
    skip_space();
    if (at_ == end_ || *at_ != '{') {
      return Ref();
    }
    Ref frames;
    bool taken = bool(parse_members(1, '}', none(), [&] {
      return parse_member([&](PyObject *key) {
        if (!is_same_text(key, names[Name::frames])) {
          return skip_value(1);
        }
        if (frames || at_ == end_ || *at_ != '{') {
          return false;
        }
        frames = parse_records(2, names, sink);
        return bool(frames);
      });
    }));
    skip_space();
    return taken && frames && at_ == end_ ? std::move(frames) : Ref();
  }

 private:
  static constexpr int max_depth = 512;

  [[gnu::always_inline]] static bool is_space(Char character) {
    return character <= ' ' &&
           (character == ' ' || character == '\n' || character == '\r' || character == '\t');
  }

  [[gnu::always_inline]] void skip_space() {
    if (at_ != end_ && is_space(*at_)) {
      skip_space_run();
    }
  }

  void skip_space_run() {
    while (at_ != end_ && is_space(*at_)) {
      ++at_;
      if constexpr (sizeof(Char) == 1 && std::endian::native == std::endian::little) {
        // Indentation comes in runs of spaces, measured eight bytes at a time.
        std::uint64_t word;
        while (end_ - at_ >= 8) {
          std::memcpy(&word, at_, 8);
          std::uint64_t other = word ^ repeated(' ');
          if (other != 0) {
            at_ += std::countr_zero(other) / 8;
            break;
          }
          at_ += 8;
        }
      }
    }
  }

  static constexpr std::uint64_t repeated(unsigned char byte) { return 0x0101010101010101u * byte; }

  // Past the characters of a string up to its first '"', '\\' or control character.
  // Whether a byte of `bytes` is below `limit` (at most 0x80), flagging the first such byte
  // exactly: a borrow can only flag bytes after it.
  static constexpr std::uint64_t below(std::uint64_t bytes, unsigned char limit) {
    return (bytes - repeated(limit)) & ~bytes & repeated(0x80);
  }

  void skip_plain_characters() {
    if constexpr (sizeof(Char) == 1 && std::endian::native == std::endian::little) {
      // Eight bytes at a time, up to the first that is '"', '\\' or below 0x20.
      std::uint64_t word;
      while (end_ - at_ >= 8) {
        std::memcpy(&word, at_, 8);
        std::uint64_t stops =
            below(word ^ repeated('"'), 1) | below(word ^ repeated('\\'), 1) | below(word, 0x20);
        if (stops != 0) {
          at_ += std::countr_zero(stops) / 8;
          return;
        }
        at_ += 8;
      }
    }
    while (at_ != end_ && *at_ != '"' && *at_ != '\\' && *at_ >= 0x20) {
      ++at_;
    }
  }

  bool literal(const char *word) {
    const Char *at = at_;
    for (; *word != '\0'; ++word, ++at) {
      if (at == end_ || *at != static_cast<Char>(*word)) {
        return false;
      }
    }
    at_ = at;
    return true;
  }

  Ref parse_value(int depth) {
    if (at_ == end_) {
      return Ref();
    }
    switch (*at_) {
      case '"': return parse_string(false);
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case 'n': return literal("null") ? none() : Ref();
      case 't': return literal("true") ? boolean(true) : Ref();
      case 'f': return literal("false") ? boolean(false) : Ref();
      case 'N': return literal("NaN") ? constants_.nan.copy() : Ref();
      case 'I': return literal("Infinity") ? constants_.infinity.copy() : Ref();
      case '-':
        if (literal("-Infinity")) {
          return constants_.negative_infinity.copy();
        }
        return parse_number();
      default: return parse_number();
    }
  }

  // Parses `open member (, member)* close` into `container`; `member()` parses one member and
  // says whether the text was taken.
  template <class Member>
  Ref parse_members(int depth, Char close, Ref container, Member &&member) {
    if (depth > max_depth) {
      return Ref();
    }
    ++at_;
    skip_space();
    if (at_ != end_ && *at_ == close) {
      ++at_;
      return container;
    }
    for (;;) {
      if (!member()) {
        return Ref();
      }
      skip_space();
      if (at_ != end_ && *at_ == close) {
        ++at_;
        return container;
      }
      if (at_ == end_ || *at_ != ',') {
        return Ref();
      }
      ++at_;
      skip_space();
    }
  }

  // Parses one `"key": value` member; `value(key)` parses the value and says whether it was taken.
  template <class Value>
  bool parse_member(Value &&value) {
    if (at_ == end_ || *at_ != '"') {
      return false;
    }
    Ref key = parse_string(true);
    skip_space();
    if (!key || at_ == end_ || *at_ != ':') {
      return false;
    }
    ++at_;
    skip_space();
    return value(key.get());
  }

  Ref parse_object(int depth) {
    Ref object = new_dict();
    PyObject *members = object.get();
    return parse_members(depth, '}', std::move(object), [&] {
      return parse_member([&](PyObject *key) {
        Ref value = parse_value(depth);
        if (!value) {
          return false;
        }
        check(PyDict_SetItem(members, key, value.get()));
        return true;
      });
    });
  }

  static bool is_same_text(PyObject *key, PyObject *name) { return PyUnicode_Compare(key, name) == 0; }

  Ref parse_records(int depth, const Context &names, FrameSink &sink) {
    Ref made = new_dict();
    PyObject *frames = made.get();
    return parse_members(depth, '}', std::move(made), [&] {
      return parse_member([&](PyObject *name) {
        if (at_ == end_ || *at_ != '{' || check(PyDict_Contains(frames, name)) != 0) {
          return false;
        }
        Ref points;
        Ref reviewed;
        bool taken = bool(parse_members(depth + 1, '}', none(), [&] {
          return parse_member([&](PyObject *key) {
            if (is_same_text(key, names[Name::points])) {
              points = parse_points(depth + 1, sink);
              return bool(points);
            }
            if (is_same_text(key, names[Name::reviewed])) {
              reviewed = parse_value(depth + 1);
              return bool(reviewed);
            }
            return skip_value(depth + 1);
          });
        }));
        Ref value = taken ? sink.make(name, points.get(), reviewed.get()) : Ref();
        if (!value) {
          return false;
        }
        check(PyDict_SetItem(frames, name, value.get()));
        return true;
      });
    });
  }

  // A record's "points"; an array is read as its length only (a list of that many None) when the
  // sink only counts points.
  Ref parse_points(int depth, FrameSink &sink) {
    if (!sink.counts_points() || at_ == end_ || *at_ != '[') {
      return parse_value(depth);
    }
    Py_ssize_t count = 0;
    bool taken = bool(parse_members(depth + 1, ']', none(), [&] {
      ++count;
      return skip_value(depth + 1);
    }));
    if (!taken) {
      return Ref();
    }
    Ref placeholders = Ref::steal(PyList_New(count));
    for (Py_ssize_t index = 0; index < count; ++index) {
      PyList_SET_ITEM(placeholders.get(), index, Py_NewRef(Py_None));
    }
    return placeholders;
  }

  // Whether a value that parse_value takes is here, read past without making it where making it
  // cannot fail.
  bool skip_value(int depth) {
    if (at_ == end_) {
      return false;
    }
    switch (*at_) {
      case '{':
        return bool(parse_members(depth + 1, '}', none(), [&] {
          return parse_member([&](PyObject *) { return skip_value(depth + 1); });
        }));
      case '[': return bool(parse_members(depth + 1, ']', none(), [&] { return skip_value(depth + 1); }));
      case '-': return literal("-Infinity") || skip_number();
      default: return is_digit(*at_) ? skip_number() : bool(parse_value(depth));
    }
  }

  Ref parse_array(int depth) {
    Ref array = new_list();
    PyObject *items = array.get();
    return parse_members(depth, ']', std::move(array), [&] {
      Ref value = parse_value(depth);
      if (!value) {
        return false;
      }
      append(items, value.get());
      return true;
    });
  }

  static int hex_digit(Char character) {
    if (character >= '0' && character <= '9') return static_cast<int>(character - '0');
    if (character >= 'a' && character <= 'f') return static_cast<int>(character - 'a' + 10);
    if (character >= 'A' && character <= 'F') return static_cast<int>(character - 'A' + 10);
    return -1;
  }

  // Four hex digits at `at`, or -1.
  long hex_quad(const Char *at) const {
    if (end_ - at < 4) {
      return -1;
    }
    long value = 0;
    for (int index = 0; index < 4; ++index) {
      int digit = hex_digit(at[index]);
      if (digit < 0) {
        return -1;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // The character a one-letter escape stands for, or 0 when the letter is not one.
  static Py_UCS4 unescape(Char letter) {
    switch (letter) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return 0;
    }
  }

  // The str of the escape-free characters from `start` to `end`.
  Ref substring(const Char *start, const Char *end) {
    if constexpr (is_utf8) {
      PyObject *decoded = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(start), end - start, "strict");
      if (decoded == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
          throw PyError{};
        }
        PyErr_Clear();
        return Ref();
      }
      return Ref::steal(decoded);
    } else {
      return Ref::steal(PyUnicode_Substring(text_, start - begin_, end - begin_));
    }
  }

  Ref parse_string(bool is_key) {
    const Char *start = ++at_;
    skip_plain_characters();
    if (at_ == end_ || *at_ < 0x20) {
      return Ref();
    }
    if (*at_ == '"') {
      const Char *end = at_++;
      if (is_key) {
        return keys_.get(start, end - start, is_utf8, [&] { return substring(start, end); });
      }
      return substring(start, end);
    }
    // Escapes are rare in a marks file; with UTF-8 bytes they are taken in ASCII strings only.
    if (is_utf8 && std::any_of(start, at_, [](Char unit) { return unit >= 0x80; })) {
      return Ref();
    }
    std::vector<Py_UCS4> characters(start, at_);
    while (at_ != end_ && *at_ != '"') {
      Char character = *at_++;
      if (character < 0x20 || (is_utf8 && character >= 0x80)) {
        return Ref();
      }
      if (character != '\\') {
        characters.push_back(character);
        continue;
      }
      if (at_ == end_) {
        return Ref();
      }
      Char letter = *at_++;
      if (Py_UCS4 unescaped = unescape(letter); unescaped != 0) {
        characters.push_back(unescaped);
        continue;
      }
      if (letter != 'u') {
        return Ref();
      }
      long unit = hex_quad(at_);
      if (unit < 0) {
        return Ref();
      }
      at_ += 4;
      if (unit >= 0xd800 && unit <= 0xdbff && end_ - at_ >= 6 && at_[0] == '\\' && at_[1] == 'u') {
        long low = hex_quad(at_ + 2);
        if (low >= 0xdc00 && low <= 0xdfff) {
          unit = 0x10000 + (((unit - 0xd800) << 10) | (low - 0xdc00));
          at_ += 6;
        }
      }
      characters.push_back(static_cast<Py_UCS4>(unit));
    }
    if (at_ == end_) {
      return Ref();
    }
    ++at_;
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, characters.data(),
                                                static_cast<Py_ssize_t>(characters.size())));
  }

  static bool is_digit(Char character) { return character >= '0' && character <= '9'; }

  // Where one number's parts end in the text, and the value of its digits while they are few.
  struct NumberText {
    const Char *start;
    bool negative;
    const Char *integer_end;
    const Char *fraction_end;
    bool has_exponent;
    std::uint64_t digit_value = 0;  // of the integer and fraction digits; wraps past 19 of them
    Py_ssize_t digit_count = 0;
  };

  // Past a run of digits, taking them into `number`'s digit value.
  void scan_digits(NumberText &number) {
    for (; at_ != end_ && is_digit(*at_); ++at_) {
      number.digit_value = number.digit_value * 10 + static_cast<std::uint64_t>(*at_ - '0');
      ++number.digit_count;
    }
  }

  // Scans one number and leaves at_ past it; false when no number is here.
  bool scan_number(NumberText &number) {
    number.start = at_;
    number.negative = at_ != end_ && *at_ == '-';
    if (number.negative) {
      ++at_;
    }
    if (at_ == end_ || !is_digit(*at_)) {
      return false;
    }
    if (*at_ == '0') {
      ++at_;
      ++number.digit_count;
    } else {
      scan_digits(number);
    }
    number.integer_end = at_;
    number.fraction_end = at_;
    if (end_ - at_ >= 2 && *at_ == '.' && is_digit(at_[1])) {
      ++at_;
      scan_digits(number);
      number.fraction_end = at_;
    }
    number.has_exponent = at_ != end_ && (*at_ == 'e' || *at_ == 'E');
    if (number.has_exponent) {
      const Char *exponent = at_ + 1;
      if (exponent != end_ && (*exponent == '+' || *exponent == '-')) {
        ++exponent;
      }
      if (exponent == end_ || !is_digit(*exponent)) {
        return false;
      }
      while (exponent != end_ && is_digit(*exponent)) {
        ++exponent;
      }
      at_ = exponent;
    }
    return true;
  }

  bool is_integer(const NumberText &number) const {
    return !number.has_exponent && number.fraction_end == number.integer_end;
  }

  Ref parse_number() {
    NumberText number;
    if (!scan_number(number)) {
      return Ref();
    }
    if (number.has_exponent) {
      return parse_float_text(number.start);  // exponents are rare in a marks file
    }
    if (is_integer(number)) {
      return parse_integer(number);
    }
    return parse_decimal(number);
  }

  // Only a long integer can fail to convert (past the host's digit limit), so only that is made.
  bool skip_number() {
    NumberText number;
    if (!scan_number(number)) {
      return false;
    }
    return !is_integer(number) || number.digit_count <= 18 || bool(parse_integer(number));
  }

  Ref parse_integer(const NumberText &number) {
    if (number.digit_count <= 18) {
      auto value = static_cast<long long>(number.digit_value);
      return Ref::steal(PyLong_FromLongLong(number.negative ? -value : value));
    }
    std::string ascii(number.start, at_);
    PyObject *value = PyLong_FromString(ascii.c_str(), nullptr, 10);
    if (value == nullptr) {
      PyErr_Clear();  // past the digit limit: json.loads raises the host's error
      return Ref();
    }
    return Ref::steal(value);
  }

  // m / 10^k is exact for m < 2^53 and k <= 22: one correctly rounded division, the result
  // strtod gives.
  Ref parse_decimal(const NumberText &number) {
    Py_ssize_t fraction_digits = number.fraction_end - number.integer_end - 1;
    if (number.digit_count > 15 || fraction_digits > 22) {
      return parse_float_text(number.start);
    }
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double value = static_cast<double>(number.digit_value) / powers[fraction_digits];
    return Ref::steal(PyFloat_FromDouble(number.negative ? -value : value));
  }

  // The float of the number text from `start` to at_.
  Ref parse_float_text(const Char *start) {
    std::string ascii(start, at_);
    double value = PyOS_string_to_double(ascii.c_str(), nullptr, nullptr);
    if (value == -1.0 && PyErr_Occurred()) {
      throw PyError{};
    }
    return Ref::steal(PyFloat_FromDouble(value));
  }

  PyObject *text_;
  const Char *at_;
  const Char *begin_;
  const Char *end_;
  const Constants &constants_;
  KeyCache keys_;
};

// Runs `parse`, which builds new containers of fresh values only and runs no Python code: no
// cycle can form, so the collector waits, and no code can see that it does.
template <class Parse>
Ref parse_paused(Parse &&parse) {
  CollectorPause paused;
  return with_python_errors(parse);
}

// A parser of the UTF-8 bytes of a bytes object.
Parser<Py_UCS1, true> utf8_parser(PyObject *content, const Constants &constants) {
  return Parser<Py_UCS1, true>(nullptr, reinterpret_cast<const Py_UCS1 *>(PyBytes_AS_STRING(content)),
                               PyBytes_GET_SIZE(content), constants);
}

// What json.loads(text) returns, when the text is one the parser takes exactly.
Ref parse_exactly(PyObject *text, const Constants &constants) {
  if (!PyUnicode_CheckExact(text) || PyUnicode_READY(text) < 0) {
    PyErr_Clear();
    return Ref();
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  void *data = PyUnicode_DATA(text);
  return parse_paused([&] {
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND: return Parser(text, static_cast<Py_UCS1 *>(data), length, constants).parse();
      case PyUnicode_2BYTE_KIND: return Parser(text, static_cast<Py_UCS2 *>(data), length, constants).parse();
      default: return Parser(text, static_cast<Py_UCS4 *>(data), length, constants).parse();
    }
  });
}

// `json.loads(text)` through the module's json; `decoder` holds the standard library decoder's
// constants when it is that decoder.
Ref parse_text(const Context &context, PyObject *json, const std::optional<Constants> &decoder,
               PyObject *text) {
  if (decoder) {
    if (Ref parsed = parse_exactly(text, *decoder)) {
      return parsed;
    }
  }
  return call_method(json, context[Name::loads], {text});
}

// `*content` resized to `size` bytes, as _PyBytes_Resize does it (freed on failure).
void resize_bytes(Ref &content, Py_ssize_t size) {
  PyObject *resized = content.release();
  if (_PyBytes_Resize(&resized, size) < 0) {
    throw PyError{};
  }
  content = Ref::steal(resized);
}

// The bytes that `path.read_text(encoding="utf-8")` decodes, read as the io module reads them:
// the same audit event, open(2) flags, buffer sizes, read-all loop and errors.
Ref read_whole_file(PyObject *path) {
  Ref name = Ref::steal(PyOS_FSPath(path));
  PyObject *encoded = nullptr;
  if (PyUnicode_FSConverter(name.get(), &encoded) == 0) {
    throw PyError{};
  }
  Ref encoded_name = Ref::steal(encoded);
  constexpr int flags = O_RDONLY | O_CLOEXEC;
  check(PySys_Audit("open", "Osi", name.get(), "r", flags));
  FileDescriptor file;
  for (;;) {
    int fd;
    int error;
    Py_BEGIN_ALLOW_THREADS;
    fd = ::open(PyBytes_AS_STRING(encoded), flags, 0666);
    error = errno;
    Py_END_ALLOW_THREADS;
    if (fd >= 0) {
      file.reset(fd);
      break;
    }
    if (error != EINTR) {
      raise_os_error(error, name.get());
    }
    check(PyErr_CheckSignals());
  }
  struct stat status;
  int stat_result;
  Py_BEGIN_ALLOW_THREADS;
  stat_result = ::fstat(file.get(), &status);
  Py_END_ALLOW_THREADS;
  if (stat_result == 0 && S_ISDIR(status.st_mode)) {
    raise_os_error(EISDIR, name.get());
  }
  // FileIO.readall's buffer: one byte past the size, so that a file read whole ends with a read
  // of 0, or a small chunk where the size says nothing; then grown by an eighth at a time.
  constexpr Py_ssize_t small_chunk = 8192;
  Py_ssize_t capacity = stat_result == 0 && status.st_size > 0 && status.st_size < PY_SSIZE_T_MAX
                            ? static_cast<Py_ssize_t>(status.st_size + 1)
                            : small_chunk;
  Ref content = Ref::steal(PyBytes_FromStringAndSize(nullptr, capacity));
  Py_ssize_t size = 0;
  for (;;) {
    if (size >= capacity) {
      std::size_t addend =
          size > 65536 ? static_cast<std::size_t>(size) >> 3 : 256 + static_cast<std::size_t>(size);
      std::size_t grown = static_cast<std::size_t>(size) + std::max<std::size_t>(addend, small_chunk);
      if (grown > PY_SSIZE_T_MAX) {
        PyErr_SetString(PyExc_OverflowError,
                        "unbounded read returned more bytes than a Python bytes object can hold");
        throw PyError{};
      }
      capacity = static_cast<Py_ssize_t>(grown);
      resize_bytes(content, capacity);
    }
    ssize_t count;
    int error;
    Py_BEGIN_ALLOW_THREADS;
    count = ::read(file.get(), PyBytes_AS_STRING(content.get()) + size,
                   static_cast<std::size_t>(capacity - size));
    error = errno;
    Py_END_ALLOW_THREADS;
    if (count == 0) {
      break;
    }
    if (count > 0) {
      size += count;
      continue;
    }
    if (error != EINTR) {
      raise_os_error(error, nullptr);
    }
    check(PyErr_CheckSignals());
  }
  if (size < capacity) {
    resize_bytes(content, size);
  }
  file.close();
  return content;
}

// The text `read_text` makes of the bytes: strict UTF-8 with universal newlines.
Ref decode_as_text(PyObject *content) {
  const char *bytes = PyBytes_AS_STRING(content);
  Py_ssize_t size = PyBytes_GET_SIZE(content);
  Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(bytes, size, "strict"));
  if (std::memchr(bytes, '\r', static_cast<std::size_t>(size)) == nullptr) {
    return decoded;
  }
  Ref line_feed = text("\n");
  Ref crlf_translated = Ref::steal(PyUnicode_Replace(decoded.get(), text("\r\n").get(), line_feed.get(), -1));
  return Ref::steal(PyUnicode_Replace(crlf_translated.get(), text("\r").get(), line_feed.get(), -1));
}

}  // namespace

Ref mark_as_dict(const Context &context, Args args) {
  Ref result = new_dict();
  Ref ndigits = integer(1);
  for (Name field : {Name::x, Name::y, Name::r}) {
    Ref value = getattr(args[0], context[field]);
    Ref number = Ref::steal(PyNumber_Float(value.get()));
    Ref rounded = call_method(number.get(), context[Name::round], {ndigits.get()});
    check(PyDict_SetItem(result.get(), context[field], rounded.get()));
  }
  return result;
}

Ref empty_document(const Context &context, Args) {
  Ref document = new_dict();
  check(PyDict_SetItem(document.get(), context[Name::schema], context.global(Name::schema_global).get()));
  check(PyDict_SetItem(document.get(), context[Name::frames], new_dict().get()));
  return document;
}

bool is_unusable_file_error(const Context &context) {
  PendingError pending;
  Ref decode_error;
  try {
    decode_error = getattr(context.global(Name::json).get(), context[Name::decode_error]);
  } catch (PyError &) {
    pending.raise_as_context_of_current();
  }
  bool unusable = pending.matches(PyExc_OSError) || pending.matches(decode_error.get());
  pending.restore();
  return unusable;
}

bool is_document(const Context &context, PyObject *parsed) {
  return PyDict_Check(parsed) && check(PySequence_Contains(parsed, context[Name::frames]));
}

namespace {

// ESTALE on opening or reading the marks file means the name now names a newer file: another
// client renamed its save over the file this client still had for the name. The read is made
// again at once, then after 5 ms, doubling: the eleven reads span 2.6 s, past the two seconds for
// which a GlusterFS client can keep naming the old file by default (its cached lookup lives one
// second, and FUSE's entry taken from it just before it expired one more). A handle that stays
// stale beyond that is left to the caller like any other unreadable file.
constexpr int stale_handle_reads = 11;

bool is_stale_handle_error() {
  if (!PyErr_ExceptionMatches(PyExc_OSError)) {
    return false;
  }
  PendingError pending;
  Ref error = std::move(pending.details()[1]);
  bool stale = false;
  if (PyObject_TypeCheck(error.get(), reinterpret_cast<PyTypeObject *>(PyExc_OSError))) {
    PyObject *number = reinterpret_cast<PyOSErrorObject *>(error.get())->myerrno;
    stale = number != nullptr && PyLong_CheckExact(number) && PyLong_AsLong(number) == ESTALE;
    PyErr_Clear();  // a number past the range of long is no ESTALE
  }
  pending.restore();
  return stale;
}

// `read` (the text or the bytes of the marks file), again after a stale file handle.
template <typename Read>
auto read_past_stale_handles(Read read) {
  for (int reads = 1;; ++reads) {
    try {
      return read();
    } catch (PyError &) {
      if (reads == stale_handle_reads || !is_stale_handle_error()) {
        throw;
      }
      PyErr_Clear();
    }
    if (reads > 1) {
      long milliseconds = 5L << (reads - 2);
      struct timespec pause{milliseconds / 1000, milliseconds % 1000 * 1'000'000L};
      Py_BEGIN_ALLOW_THREADS;
      ::nanosleep(&pause, nullptr);
      Py_END_ALLOW_THREADS;
      check(PyErr_CheckSignals());
    }
  }
}

// The marks file at `path` read and parsed as `load` does; with a sink, a plain document is
// read as the frames the sink makes.
FramesRead read_frames_or_document(const Context &context, PlainPaths &paths, PyObject *path,
                                   FrameSink *sink) {
  if (!paths.reads_plainly(path)) {
    Ref content = read_past_stale_handles([&] {
      return call_method(path, context[Name::read_text], {},
                         {{context[Name::encoding], context[Name::utf_8]}});
    });
    Ref json = context.global(Name::json);
    return {parse_text(context, json.get(), standard_decoder(json.get()), content.get()), Ref()};
  }
  Ref content = read_past_stale_handles([&] { return read_whole_file(path); });
  Ref json;
  try {
    json = context.global(Name::json);
  } catch (PyError &) {
    // read_text would have failed on bytes that are no UTF-8 before json was looked up.
    PendingError pending;
    decode_as_text(content.get());
    pending.raise();
  }
  std::optional<Constants> decoder = standard_decoder(json.get());
  if (decoder) {
    if (sink != nullptr) {
      if (Ref frames = parse_paused(
              [&] { return utf8_parser(content.get(), *decoder).parse_frames(context, *sink); })) {
        return {Ref(), std::move(frames)};
      }
    }
    if (Ref parsed = parse_paused([&] { return utf8_parser(content.get(), *decoder).parse(); })) {
      return {std::move(parsed), Ref()};
    }
  }
  return {parse_text(context, json.get(), decoder, decode_as_text(content.get()).get()), Ref()};
}

FramesRead load_frames_or_document(const Context &context, PyObject *product_id, FrameSink *sink) {
  Ref path = context.call_global(Name::marks_path, {product_id});
  PlainPaths paths(context);
  if (!paths.exists(path.get())) {
    return {context.call_global(Name::empty, {}), Ref()};
  }
  FramesRead read;
  try {
    read = read_frames_or_document(context, paths, path.get(), sink);
  } catch (PyError &) {
    if (!is_unusable_file_error(context)) {
      throw;
    }
    PyErr_Clear();
    return {context.call_global(Name::empty, {}), Ref()};
  }
  if (!read.frames && !is_document(context, read.document.get())) {
    return {context.call_global(Name::empty, {}), Ref()};
  }
  return read;
}

}  // namespace

Ref read_document(const Context &context, PlainPaths &paths, PyObject *path) {
  return read_frames_or_document(context, paths, path, nullptr).document;
}

Ref load(const Context &context, Args args) {
  return load_frames_or_document(context, args[0], nullptr).document;
}

FramesRead load_frames_with(const Context &context, PyObject *product_id, FrameSink &sink) {
  Ref function = context.global(Name::load);
  if (!context.is_own_function(function.get(), load)) {
    return {call(function.get(), {product_id}), Ref()};
  }
  return load_frames_or_document(context, product_id, is_proven(FastPath::frame_reads) ? &sink : nullptr);
}

namespace {

// `temporary.write_text(json.dumps(data, ensure_ascii=False, indent=2), encoding="utf-8")` through
// the module's json, the encoder's bytes written directly where the write is the host's own.
void write_document(const Context &context, PyObject *temporary, PyObject *target, PyObject *data) {
  Ref json = context.global(Name::json);
  Ref content;
  if (is_standard_encoder(json.get())) {
    Encoder encoder;
    if (encoder.encode(data)) {
      if (writes_plainly(context, temporary, target)) {
        write_and_replace(temporary, target, encoder.bytes());
        return;
      }
      content = encoder.text();
    }
  }
  if (!content) {
    Ref indent = integer(2);
    content = call_method(json.get(), context[Name::dumps], {data},
                          {{context[Name::ensure_ascii], Py_False}, {context[Name::indent], indent.get()}});
  }
  call_method(temporary, context[Name::write_text], {content.get()},
              {{context[Name::encoding], context[Name::utf_8]}});
  call_method(temporary, context[Name::replace], {target});
}

}  // namespace

Ref save(const Context &context, Args args) {
  Ref path = context.call_global(Name::marks_path, {args[0]});
  call_method(getattr(path.get(), context[Name::parent]).get(), context[Name::mkdir], {},
              {{context[Name::parents], Py_True}, {context[Name::exist_ok], Py_True}});
  Ref temporary = call_method(path.get(), context[Name::with_suffix], {context[Name::temporary_suffix]});
  write_document(context, temporary.get(), path.get(), args[1]);
  return none();
}

Ref locked_update(const Context &context, PyObject *product_id, StoreAccess access, UpdateBody body) {
  Ref manager = context.global(Name::lock_global);
  Ref enter = lookup_special(manager.get(), context[Name::enter],
                             "'%.200s' object does not support the context manager protocol");
  Ref exit = lookup_special(manager.get(), context[Name::exit],
                            "'%.200s' object does not support the context manager protocol "
                            "(missed __exit__ method)");
  call(enter.get());
  Ref result;
  try {
    StoreLock store_lock(context, product_id, access);
    result = body();
  } catch (...) {
    set_error_for_current_exception();
    PendingError pending;
    auto [type, value, traceback] = pending.details();
    bool suppressed = false;
    try {
      suppressed = truthy(call(exit.get(), {type.get(), value.get(), traceback.get()}).get());
    } catch (PyError &) {
      pending.raise_as_context_of_current();
    }
    if (suppressed) {
      return none();
    }
    pending.raise();
  }
  call(exit.get(), {Py_None, Py_None, Py_None});
  return result;
}

Ref unpack(PyObject *item, Py_ssize_t expected) {
  Ref parts = Ref::steal(PySequence_Tuple(item));
  Py_ssize_t count = PyTuple_GET_SIZE(parts.get());
  if (count > expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    throw PyError{};
  }
  if (count < expected) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, count);
    throw PyError{};
  }
  return parts;
}

namespace {

// `item[key]`, borrowed from the item itself: a dict read with an exact str key or a tuple read
// with an int runs no Python code, and the list keeps the item alive. nullptr: ask the item.
PyObject *borrowed_part(PyObject *item, PyObject *key) {
  PyObject *part = nullptr;
  if (PyDict_CheckExact(item) && PyUnicode_CheckExact(key)) {
    part = PyDict_GetItemWithError(item, key);
  } else if (PyTuple_CheckExact(item) && PyLong_CheckExact(key)) {
    Py_ssize_t index = PyLong_AsSsize_t(key);
    part = index >= 0 && index < PyTuple_GET_SIZE(item) ? PyTuple_GET_ITEM(item, index) : nullptr;
  }
  PyErr_Clear();  // asking the item again gives its own error
  return part;
}

// Code-point order of two exact strs, as str comparison orders them.
int compare_texts(PyObject *left, PyObject *right) {
  if (PyUnicode_KIND(left) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(right) == PyUnicode_1BYTE_KIND) {
    Py_ssize_t left_length = PyUnicode_GET_LENGTH(left);
    Py_ssize_t right_length = PyUnicode_GET_LENGTH(right);
    int order = std::memcmp(PyUnicode_1BYTE_DATA(left), PyUnicode_1BYTE_DATA(right),
                            static_cast<std::size_t>(std::min(left_length, right_length)));
    return order != 0 ? order : (left_length > right_length) - (left_length < right_length);
  }
  return PyUnicode_Compare(left, right);
}

}  // namespace

void sort_by_items(const Context &context, PyObject *list, std::initializer_list<PyObject *> keys) {
  // Keys made of bools and exact strs order as list.sort orders them, so a stable sort here gives
  // its result; any other key is left to list.sort itself.
  struct Row {
    std::array<PyObject *, 2> key;
    PyObject *item;
  };
  Py_ssize_t count = PyList_GET_SIZE(list);
  std::vector<Row> rows;
  rows.reserve(static_cast<std::size_t>(count));
  bool plain = is_proven(FastPath::sort) && keys.size() <= 2;
  std::array<bool, 2> is_flag{};
  for (Py_ssize_t index = 0; plain && index < count; ++index) {
    Row row{{}, PyList_GET_ITEM(list, index)};
    std::size_t position = 0;
    for (PyObject *key : keys) {
      PyObject *part = borrowed_part(row.item, key);
      bool flag = part != nullptr && PyBool_Check(part);
      if (part == nullptr || (!flag && !PyUnicode_CheckExact(part)) ||
          (index != 0 && flag != is_flag[position])) {
        plain = false;
        break;
      }
      is_flag[position] = flag;
      row.key[position++] = part;
    }
    rows.push_back(row);
  }
  if (!plain) {
    Ref item_getter = getattr(Ref::steal(PyImport_ImportModule("operator")).get(), text("itemgetter").get());
    call_method(list, context[Name::sort], {}, {{context[Name::key], call(item_getter.get(), keys).get()}});
    return;
  }
  std::size_t parts = keys.size();
  std::stable_sort(rows.begin(), rows.end(), [&](const Row &left, const Row &right) {
    for (std::size_t position = 0; position < parts; ++position) {
      PyObject *a = left.key[position];
      PyObject *b = right.key[position];
      if (a == b) {
        continue;
      }
      int order = is_flag[position] ? (a == Py_True) - (b == Py_True) : compare_texts(a, b);
      if (order != 0) {
        return order < 0;
      }
    }
    return false;
  });
  for (Py_ssize_t index = 0; index < count; ++index) {
    PyList_SET_ITEM(list, index, rows[static_cast<std::size_t>(index)].item);
  }
}

}  // namespace marks
