// Host recognition for pathlib (see paths.hpp): the verdicts, what they rest on, and the fast
// `exists()` and `/` of a plain path. 3.11's pathlib is judged here; 3.12's and 3.13's in
// paths_raw.cpp.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "host/compat.hpp"
#include "host/pathlib.hpp"
#include "host/versions.hpp"
#include "system/system.hpp"

namespace marks {
namespace {

// Whether `error` is in a table of ignored error numbers (see is_errno_table).
bool is_in_errno_table(PyObject *errnos, int error) {
  for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(errnos); ++index) {
    int overflow = 0;
    if (PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(errnos, index), &overflow) == error && overflow == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_errno_table(const Context &, PyObject *errnos) {
  if (errnos == nullptr || !PyTuple_CheckExact(errnos)) {
    return false;
  }
  for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(errnos); ++index) {
    if (!PyLong_CheckExact(PyTuple_GET_ITEM(errnos, index))) {
      return false;
    }
  }
  return true;
}

bool is_separator_join(const Context &, PyObject *join) {
  if (!PyCFunction_Check(join) || !is_text(PyCFunction_GET_SELF(join), "/")) {
    return false;
  }
  PyMethodDef *method = reinterpret_cast<PyCFunctionObject *>(join)->m_ml;
  for (PyMethodDef *own = PyUnicode_Type.tp_methods; own->ml_name != nullptr; ++own) {
    if (own == method) {
      return std::string_view(own->ml_name) == "join";
    }
  }
  return false;
}

bool opens_with_own_io(RowCheck &rows, PyObject *module) {
  Ref io = attribute(module, rows.names()[Name::pathlib_io]);
  return rows.of(io.get(), {Name::io_open, Name::io_text_encoding});
}

Ref own_path_base(const Context &names, PyObject *local, PyObject *abstract) {
  Ref base = attribute(local, names[Name::local_path_base]);
  Ref own_base = attribute(abstract, names[Name::abc_path_base]);
  return base && base.get() == own_base.get() && PyType_CheckExact(base.get()) ? std::move(base) : Ref();
}

void PlainPaths::check_grounds() {
  if (verdict_.checked_at != outside_code_count) {
    if (!verdict_.grounds.hold()) {
      verdict_ = Verdict{};
    }
    verdict_.checked_at = outside_code_count;
  }
}

bool PlainPaths::is_plain(PyObject *path, Use use) {
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(path));
  check_grounds();
  if (type != verdict_.type.get()) {
    verdict_ = Verdict{};
    verdict_.type = Ref::new_ref(type);
  }
  std::optional<bool> &plain = verdict_.plain[use];
  if (!plain) {
    plain = decide(path, use);
  }
  return *plain;
}

void PlainPaths::check_reading() {
  check_grounds();
  if (verdict_.read_checked_at != outside_code_count) {
    if (!verdict_.reading_grounds.hold()) {
      verdict_.plain[read].reset();
      verdict_.json.reset();
      verdict_.reading_grounds = Grounds{};
    }
    verdict_.read_checked_at = outside_code_count;
  }
}

bool PlainPaths::reads_plainly(PyObject *path) {
  bool other_code_ran = verdict_.read_checked_at != outside_code_count;
  check_reading();
  // The codec registry's entry, which no note holds, looked up again through the lookup they
  // hold, as the decision looked it up.
  if (other_code_ran && verdict_.plain[read].value_or(false) &&
      utf8_decoder_class(context_, verdict_.codec_lookup.get()).get() != verdict_.utf8_decoder.get()) {
    verdict_.plain[read].reset();
  }
  return is_plain(path, read);
}

std::optional<Constants> PlainPaths::decoder(PyObject *json) {
  check_reading();
  if (verdict_.json && verdict_.json->is_current(context_, json)) {
    return verdict_.json->constants();
  }
  return standard_decoder(context_, json);
}

std::optional<PathlibCode> plain_path_code(const Context &names, PyTypeObject *type, FastPath path) {
  if (!is_proven(path) || running_pathlib() == Pathlib::other) {
    return std::nullopt;
  }
  Ref pathlib = loaded_module(names[Name::pathlib_loaded]);
  Ref posix_path = pathlib ? attribute(pathlib.get(), names[Name::posix_path]) : Ref();
  if (!posix_path || as_object(type) != posix_path.get() ||
      !RowCheck(names).of(as_object(type), {Name::posix_path_getattribute})) {
    return std::nullopt;
  }
  if (running_pathlib() != Pathlib::package) {
    return PathlibCode{{pathlib.copy(), Name::pathlib_file}, {pathlib.copy(), Name::pathlib_file}};
  }
  Ref local = loaded_module(names[Name::pathlib_local_loaded]);
  Ref abstract = loaded_module(names[Name::pathlib_abc_loaded]);
  if (!local || !abstract) {
    return std::nullopt;
  }
  return PathlibCode{{std::move(local), Name::pathlib_local_file},
                     {std::move(abstract), Name::pathlib_abc_file}};
}

namespace {

// read_text(encoding) -> io.text_encoding(encoding), then (3.13: through PathBase.read_text)
// `with self.open(mode="r", ...) as f: return f.read()`, and open() -> io.open(self, ...), which
// decodes with the codec registry's UTF-8 decoder.
// `codec_lookup` and `utf8_decoder` are left holding the lookup and the decoder class judged.
bool reads_through_own_io(RowCheck &rows, PyTypeObject *type, const PathlibCode &code, Ref &codec_lookup,
                          Ref &utf8_decoder) {
  const Context &names = rows.names();
  if (!rows.of(type,
               {Name::path_read_text, Name::path_read_text_defaults, Name::path_read_text_newline_defaults,
                Name::path_open, Name::path_open_defaults},
               code.local)) {
    return false;
  }
  if (is_checked_here(Name::path_base_read_text)) {
    Ref base = own_path_base(names, code.local.get(), code.abstract.get());
    if (!base) {
      return false;
    }
    auto *base_type = reinterpret_cast<PyTypeObject *>(base.get());
    if (!rows.of(base_type, {Name::path_base_read_text, Name::path_base_read_text_defaults}, code.abstract)) {
      return false;
    }
  }
  if (!opens_with_own_io(rows, code.local.get())) {
    return false;
  }
  codec_lookup = own_codec_lookup(rows);
  utf8_decoder = codec_lookup ? utf8_decoder_class(names, codec_lookup.get()) : Ref();
  return is_standard_utf8_decoder(rows, utf8_decoder.get());
}

}  // namespace

namespace {

// 3.11's flavour of a PosixPath, when it is an object of pathlib's `_PosixFlavour` read plainly
// (and read itself: pathlib reads it as a class attribute, which runs its type's `__get__`): its
// instance attributes, an empty Ref otherwise.
Ref plain_flavour_attributes(RowCheck &rows, PyTypeObject *type, PyObject *pathlib) {
  const Context &names = rows.names();
  Ref flavour = Ref::new_ref(_PyType_Lookup(type, names[Name::path_flavour]));
  Ref flavour_type = Ref::new_ref(entry(PyModule_GetDict(pathlib), names[Name::posix_flavour]));
  if (!flavour || !flavour_type || as_object(Py_TYPE(flavour.get())) != flavour_type.get() ||
      !rows.of(flavour_type.get(), {Name::posix_flavour_getattribute, Name::posix_flavour_get})) {
    return Ref();
  }
  note_type_of(flavour.get());
  Ref attributes = Ref::steal(PyObject_GenericGetDict(flavour.get(), nullptr));
  return PyDict_CheckExact(attributes.get()) ? std::move(attributes) : Ref();
}

// Whether none of `rows` is set on the instance whose attributes are `attributes`.
bool unset_on_instance(const Context &names, PyObject *attributes, std::initializer_list<Name> rows) {
  return std::all_of(rows.begin(), rows.end(),
                     [&](Name row) { return entry(attributes, names[row]) == nullptr; });
}

}  // namespace

bool parses_parts_plainly(RowCheck &rows, PyTypeObject *type, const CodeModule &pathlib,
                          std::initializer_list<Name> further_flavour_rows) {
  const Context &names = rows.names();
  PyObject *globals = PyModule_GetDict(pathlib.get());
  Ref attributes = plain_flavour_attributes(rows, type, pathlib.get());
  const std::initializer_list<Name> flavour_rows = {Name::flavour_parse_parts, Name::flavour_splitroot,
                                                    Name::flavour_sep, Name::flavour_altsep};
  if (!attributes || !unset_on_instance(names, attributes.get(), flavour_rows) ||
      !unset_on_instance(names, attributes.get(), further_flavour_rows)) {
    return false;
  }
  PyTypeObject *flavour_type = Py_TYPE(_PyType_Lookup(type, names[Name::path_flavour]));
  Ref sys = loaded_module(names[Name::sys_loaded]);
  return rows.of(type, {Name::path_parse_args}, pathlib) &&
         rows.of(flavour_type,
                 {Name::flavour_parse_parts, Name::flavour_splitroot, Name::flavour_splitroot_defaults,
                  Name::flavour_sep, Name::flavour_altsep},
                 pathlib) &&
         rows.of(flavour_type, further_flavour_rows, pathlib) && sys &&
         entry(globals, names[Name::pathlib_sys]) == sys.get() && rows.of(sys.get(), {Name::sys_intern}) &&
         rows.of(pathlib.get(),
                 {Name::local_isinstance, Name::local_object, Name::pathlib_reversed, Name::local_len});
}

namespace {

// 3.11: `/` runs `_make_child`, which parses the part with the flavour's `parse_parts`
// (`os.fspath`, `splitroot`, `sys.intern`), joins with `join_parsed_parts` and makes the child
// with `_from_parsed_parts`.
bool joins_parsed_parts_plainly(RowCheck &rows, PyTypeObject *type, const CodeModule &pathlib) {
  const Context &names = rows.names();
  Ref os = Ref::new_ref(entry(PyModule_GetDict(pathlib.get()), names[Name::pathlib_os]));
  return parses_parts_plainly(rows, type, pathlib, {Name::flavour_join_parsed_parts}) &&
         rows.of(type,
                 {Name::path_truediv, Name::path_make_child, Name::path_from_parsed_parts,
                  Name::posix_path_setattr},
                 pathlib) &&
         os && PyModule_Check(os.get()) && rows.of(os.get(), {Name::os_fspath}) &&
         rows.of(pathlib.get(), {Name::local_str});
}

// 3.11: str(path) runs `__fspath__`, that is `str(self)`, whose `__str__` keeps in `_str` what
// `_format_parsed_parts` makes of the path's drive, root and parts with the flavour's `join`,
// `"/".join`.
bool texts_parsed_parts_plainly(RowCheck &rows, PyTypeObject *type, const CodeModule &pathlib) {
  const Context &names = rows.names();
  Ref attributes = plain_flavour_attributes(rows, type, pathlib.get());
  if (!attributes || _PyType_Lookup(Py_TYPE(_PyType_Lookup(type, names[Name::path_flavour])),
                                    names[Name::flavour_join]) != nullptr) {
    return false;
  }
  return rows.holds(Name::flavour_join,
                    Ref::new_ref(entry(attributes.get(), names[Name::flavour_join])).get()) &&
         rows.of(type,
                 {Name::posix_path_setattr, Name::path_str_cached, Name::path_fspath, Name::path_str,
                  Name::path_format_parsed_parts},
                 pathlib) &&
         rows.of(pathlib.get(), {Name::local_str, Name::pathlib_attribute_error});
}

}  // namespace

// What pathlib's code does for `exists()`, `read_text`, `/` and `str()` on a plain PosixPath,
// when every piece of it is pathlib's own: pathlib's methods and flavour, `os.stat`,
// `os.fspath`, `sys.intern`, io's `open` and the codec registry's UTF-8 decoder. What the
// decision reads is noted, so that later it is checked again rather than decided anew. exists()
// makes the path's str, and is followed by the read (and json.loads) where `reading_`: one
// decision judges them all, noting what the read and the decoder rest on apart, where only they
// check it again.
bool PlainPaths::decide(PyObject *path, Use use) {
  static constexpr FastPath fast_path_of[uses] = {FastPath::exists, FastPath::direct_read, FastPath::join,
                                                  FastPath::path_text};
  PyTypeObject *type = Py_TYPE(path);
  std::optional<PathlibCode> code = plain_path_code(context_, type, fast_path_of[use]);
  if (!code) {
    return false;
  }
  if (use == read) {
    NotingLookups noting(verdict_.reading_grounds);
    RowCheck rows(context_);
    note_type(type);
    return judge(rows, type, read, *code);
  }
  bool plain = false;
  {
    NotingLookups noting(verdict_.grounds);
    RowCheck rows(context_);
    note_type(type);
    std::optional<bool> &text = verdict_.plain[text_use];
    if (use == exists_use && !text) {
      text = is_proven(FastPath::path_text) && judge(rows, type, text_use, *code);
    }
    plain = judge(rows, type, use, *code);
  }
  if (use == exists_use && reading_) {
    NotingLookups noting(verdict_.reading_grounds);
    RowCheck rows(context_);
    note_type(type);
    if (!verdict_.plain[read]) {
      verdict_.plain[read] = is_proven(FastPath::direct_read) && judge(rows, type, read, *code);
    }
    Ref json = loaded_module(context_[Name::json_loaded]);
    if (json && !verdict_.json) {
      verdict_.json = judge_standard_decoder(rows, json.get());
    }
  }
  return plain;
}

bool PlainPaths::judge(RowCheck &rows, PyTypeObject *type, Use use, const PathlibCode &code) {
  bool parsed = running_pathlib() == Pathlib::parsed_parts;
  switch (use) {
    case exists_use: return decide_exists(rows, type, code);
    case read: return reads_through_own_io(rows, type, code, verdict_.codec_lookup, verdict_.utf8_decoder);
    case join_use:
      return parsed ? joins_parsed_parts_plainly(rows, type, code.local)
                    : joins_raw_paths_plainly(rows, type, code);
    default:
      return parsed ? texts_parsed_parts_plainly(rows, type, code.local)
                    : texts_raw_paths_plainly(rows, type, code);
  }
}

// exists() runs `self.stat(follow_symlinks=True)`, that is `os.stat(self, follow_symlinks=True)`,
// and passes over a ValueError and the errors that `_ignore_error` finds in `_IGNORED_ERRNOS`
// (an OSError on POSIX has no `winerror`, and None is in no tuple of ints). os.stat makes the
// path's str through `__fspath__` and `__str__`, which a str judged plain on the same grounds has
// judged already.
bool PlainPaths::decide_exists(RowCheck &rows, PyTypeObject *type, const PathlibCode &code) {
  const Context &names = context_;
  Ref os = attribute(code.local.get(), names[Name::pathlib_os]);
  Ref ignored_errnos = attribute(code.abstract.get(), names[Name::ignored_errnos]);
  bool texts_plainly = verdict_.plain[text_use].value_or(false);
  if (!rows.of(type, {Name::path_exists, Name::path_exists_defaults}, code.abstract) ||
      !rows.of(type, {Name::path_stat, Name::path_stat_defaults}, code.local) ||
      (!texts_plainly && !rows.of(type, {Name::path_fspath, Name::path_str}, code.local)) ||
      !rows.of(code.abstract.get(),
               {Name::ignore_error, Name::ignored_errnos, Name::ignored_winerrors, Name::abc_getattr,
                Name::abc_os_error, Name::abc_value_error},
               code.abstract) ||
      !rows.of(os.get(), {Name::os_stat})) {
    return false;
  }
  verdict_.ignored_errnos = std::move(ignored_errnos);
  return true;
}

namespace {

// The str of a path whose string is not made yet, made as 3.11's __str__ makes it and kept in
// its `_str`; nothing for any other path (one whose drive and root are not exact strs or whose
// parts are not a list), which pathlib's code is then left to make.
// `leads` end to end, then "/".join(parts[from:to]) (after a "/" where `separated`), made at once
// where each of pathlib's steps makes a new str: the same str, of the widest kind among its
// pieces as each step's is, without the ones in between. The parts are exact strs.
Ref joined_text(std::initializer_list<PyObject *> leads, PyObject *parts, Py_ssize_t from, Py_ssize_t to,
                bool separated) {
  Py_UCS4 widest = 0x7f;
  Py_ssize_t length = to - from - (separated ? 0 : 1);  // the separators
  for (PyObject *lead : leads) {
    widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(lead));
    length += PyUnicode_GET_LENGTH(lead);
  }
  for (Py_ssize_t index = from; index < to; ++index) {
    PyObject *part = PyList_GET_ITEM(parts, index);
    widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(part));
    length += PyUnicode_GET_LENGTH(part);
  }
  Ref text = Ref::steal(PyUnicode_New(length, widest));
  int kind = PyUnicode_KIND(text.get());
  auto *data = static_cast<char *>(PyUnicode_DATA(text.get()));
  Py_ssize_t at = 0;
  auto put = [&](PyObject *piece) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(piece);
    if (static_cast<int>(PyUnicode_KIND(piece)) == kind) {
      std::memcpy(data + at * kind, PyUnicode_DATA(piece), static_cast<std::size_t>(size * kind));
    } else {
      check(static_cast<int>(PyUnicode_CopyCharacters(text.get(), at, piece, 0, size)));
    }
    at += size;
  };
  for (PyObject *lead : leads) {
    put(lead);
  }
  for (Py_ssize_t index = from; index < to; ++index) {
    if (index != from || separated) {
      PyUnicode_WRITE(kind, data, at++, '/');
    }
    put(PyList_GET_ITEM(parts, index));
  }
  return text;
}

bool extends_prefix(const PrefixText &prefix, PyObject *drive, PyObject *root, PyObject *parts) {
  auto count = static_cast<std::size_t>(PyList_GET_SIZE(parts));
  if (!prefix.text || prefix.drive.get() != drive || prefix.root.get() != root ||
      prefix.parts.size() > count) {
    return false;
  }
  for (std::size_t index = 0; index < prefix.parts.size(); ++index) {
    if (prefix.parts[index].get() != PyList_GET_ITEM(parts, static_cast<Py_ssize_t>(index))) {
      return false;
    }
  }
  return true;
}

// `drive + root + "/".join(parts[first:])` for two parts or more after the anchor: the prefix's
// text and the further parts where the path extends it; else its directory's text (all parts but
// the last) is made and kept as the prefix, for the directory's other paths.
Ref text_by_prefix(PrefixText &prefix, PyObject *drive, PyObject *root, PyObject *parts, Py_ssize_t first) {
  Py_ssize_t count = PyList_GET_SIZE(parts);
  if (!extends_prefix(prefix, drive, root, parts)) {
    PrefixText made{Ref::new_ref(drive),
                    Ref::new_ref(root),
                    {},
                    joined_text({drive, root}, parts, first, count - 1, false)};
    for (Py_ssize_t index = 0; index < count - 1; ++index) {
      made.parts.push_back(Ref::new_ref(PyList_GET_ITEM(parts, index)));
    }
    prefix = std::move(made);
  }
  return joined_text({prefix.text.get()}, parts, static_cast<Py_ssize_t>(prefix.parts.size()), count, true);
}

bool are_exact_strs(PyObject *parts, Py_ssize_t from) {
  for (Py_ssize_t index = from; index < PyList_GET_SIZE(parts); ++index) {
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(parts, index))) {
      return false;
    }
  }
  return true;
}

std::optional<Ref> text_of_parsed(const Context &names, PrefixText &prefix, PyObject *path) {
  PyObject *cached = nullptr;
  PyObject *drive = nullptr;
  PyObject *root = nullptr;
  PyObject *parts = nullptr;
  if (!read_slot(path, names[Name::path_str_cached], cached) || cached != nullptr ||
      !read_slot(path, names[Name::path_drv], drive) || drive == nullptr || !PyUnicode_CheckExact(drive) ||
      !read_slot(path, names[Name::path_root], root) || root == nullptr || !PyUnicode_CheckExact(root) ||
      !read_slot(path, names[Name::path_parts], parts) || parts == nullptr || !PyList_CheckExact(parts)) {
    return std::nullopt;
  }
  Ref held_drive = Ref::new_ref(drive);
  Ref held_root = Ref::new_ref(root);
  Ref held_parts = Ref::new_ref(parts);
  Ref separator = Ref::steal(PyUnicode_FromOrdinal('/'));
  Ref text;
  // _format_parsed_parts: drv + root + join(parts[1:]) when either is set, else join(parts).
  bool anchored = PyUnicode_GET_LENGTH(drive) != 0 || PyUnicode_GET_LENGTH(root) != 0;
  Py_ssize_t first = anchored ? 1 : 0;
  // A join of one part or none is that part or "", which a step may keep.
  if (PyList_GET_SIZE(parts) - first >= 2 && are_exact_strs(parts, first)) {
    text = text_by_prefix(prefix, drive, root, parts, first);
  } else if (anchored) {
    Ref anchor = Ref::steal(PyUnicode_Concat(drive, root));
    Ref tail = Ref::steal(PyList_GetSlice(parts, 1, PyList_GET_SIZE(parts)));
    text = Ref::steal(
        PyUnicode_Concat(anchor.get(), Ref::steal(PyUnicode_Join(separator.get(), tail.get())).get()));
  } else {
    text = Ref::steal(PyUnicode_Join(separator.get(), parts));
  }
  if (PyUnicode_GET_LENGTH(text.get()) == 0) {
    text = Ref::steal(PyUnicode_FromOrdinal('.'));
  }
  check(PyObject_SetAttr(path, names[Name::path_str_cached], text.get()));
  return text;
}

}  // namespace

std::optional<Ref> PlainPaths::text(PyObject *path) {
  if (!is_plain(path, text_use)) {
    return std::nullopt;
  }
  return running_pathlib() == Pathlib::parsed_parts
             ? text_of_parsed(context_, verdict_.parsed_text_prefix, path)
             : text_of_unparsed(context_, verdict_.text_prefix, path);
}

bool PlainPaths::exists(PyObject *path) {
  if (!is_plain(path, exists_use)) {
    return truthy(call_method(path, context_[Name::path_exists]).get());
  }
  Ref ignored_errnos = verdict_.ignored_errnos.copy();
  std::optional<Ref> made = this->text(path);
  Ref text = made ? std::move(*made) : Ref::steal(PyOS_FSPath(path));
  std::optional<system::EncodedPath> encoded;
  try {
    encoded.emplace(text.get());
  } catch (PyError &) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw;
    }
    PyErr_Clear();  // a name with a NUL byte names nothing
    return false;
  }
  int error = system::status_error(*encoded);
  if (error == 0) {
    return true;
  }
  if (is_in_errno_table(ignored_errnos.get(), error)) {
    return false;
  }
  system::raise_os_error(error, text.get());
}

namespace {

// Whether pathlib parses `name` to one part, itself: "/"-free, neither "" nor ".".
bool is_one_part(PyObject *name) {
  return PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) != 0 &&
         PyUnicode_CompareWithASCIIString(name, ".") != 0 &&
         PyUnicode_FindChar(name, '/', 0, PyUnicode_GET_LENGTH(name), 1) == -1;
}

PyObject *interned(PyObject *name) {
  PyObject *part = Py_NewRef(name);
  PyUnicode_InternInPlace(&part);
  return part;
}

// `parts + added`, as pathlib's join makes a child's parts: a new list of just that size.
Ref parts_with(PyObject *parts, std::initializer_list<PyObject *> added) {
  Py_ssize_t count = PyList_GET_SIZE(parts);
  Ref joined = Ref::steal(PyList_New(count + static_cast<Py_ssize_t>(added.size())));
  for (Py_ssize_t index = 0; index < count; ++index) {
    PyList_SET_ITEM(joined.get(), index, Py_NewRef(PyList_GET_ITEM(parts, index)));
  }
  for (PyObject *part : added) {
    PyList_SET_ITEM(joined.get(), count++, Py_NewRef(part));
  }
  return joined;
}

}  // namespace

// A path of `directory`'s type made as pathlib's _from_parsed_parts makes it.
Ref PlainPaths::from_parsed_parts(PyObject *directory, PyObject *drive, PyObject *root, PyObject *parts) {
  Ref no_arguments = Ref::steal(PyTuple_New(0));
  Ref child = Ref::steal(PyBaseObject_Type.tp_new(Py_TYPE(directory), no_arguments.get(), nullptr));
  check(PyObject_SetAttr(child.get(), context_[Name::path_drv], drive));
  check(PyObject_SetAttr(child.get(), context_[Name::path_root], root));
  check(PyObject_SetAttr(child.get(), context_[Name::path_parts], parts));
  return child;
}

// What a plain join reads of `directory`: its drive, root and list of parts; nothing where the
// join of `name` to it is not done here.
bool PlainPaths::read_parsed(PyObject *directory, PyObject *name, Ref &drive, Ref &root, Ref &parts) {
  if (running_pathlib() != Pathlib::parsed_parts || !is_one_part(name) || !is_plain(directory, join_use)) {
    return false;
  }
  drive = attribute(directory, context_[Name::path_drv]);
  root = attribute(directory, context_[Name::path_root]);
  parts = attribute(directory, context_[Name::path_parts]);
  return drive && root && parts && PyList_CheckExact(parts.get());
}

PlainPaths::Child PlainPaths::child(PyObject *directory, PyObject *name) {
  Child child{};
  if (read_parsed(directory, name, child.drive, child.root, child.parts)) {
    Ref part = Ref::steal(interned(name));
    child.directory = Ref::new_ref(directory);
    child.parts = parts_with(child.parts.get(), {part.get()});
  } else {
    child.made =
        running_pathlib() == Pathlib::parsed_parts ? true_divide(directory, name) : join(directory, name);
  }
  return child;
}

// Where the join of `further` is done here, the child's path is never made: the result is made
// from the child's drive, root and parts, as its own join would make it.
Ref PlainPaths::join(Child &child, PyObject *further) {
  if (!child.made && is_one_part(further) && is_plain(child.directory.get(), join_use)) {
    Ref last = Ref::steal(interned(further));
    Ref parts = parts_with(child.parts.get(), {last.get()});
    return from_parsed_parts(child.directory.get(), child.drive.get(), child.root.get(), parts.get());
  }
  return join(made(child).get(), further);
}

Ref PlainPaths::made(Child &child) {
  if (!child.made) {
    child.made =
        from_parsed_parts(child.directory.get(), child.drive.get(), child.root.get(), child.parts.get());
  }
  return child.made.copy();
}

// `directory / name`. 3.11: for one plain part ("/"-free, neither "" nor ".") pathlib parses
// `name` to [sys.intern(name)] and makes the child from the directory's drive, root and parts
// plus that one; so does this.
Ref PlainPaths::join(PyObject *directory, PyObject *name) {
  if (running_pathlib() == Pathlib::parsed_parts) {
    Child joined = child(directory, name);
    return made(joined);
  }
  // 3.12 on: the child keeps the directory's segments and the name, unparsed.
  std::optional<Ref> child = PyUnicode_CheckExact(name) && is_plain(directory, join_use)
                                 ? join_raw_paths(context_, directory, name)
                                 : std::nullopt;
  return child ? std::move(*child) : true_divide(directory, name);
}

}  // namespace marks
