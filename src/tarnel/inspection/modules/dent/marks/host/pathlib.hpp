// What the pathlib units share: the checks of pathlib's code used by both layouts (3.11's parsed
// parts, 3.12 and 3.13's raw paths), by the write path and by the resolution. Only host/paths*.cpp,
// host/write_path.cpp and host/resolve.cpp include this.
#pragma once

#include "host/paths.hpp"
#include "host/recognise.hpp"
#include "host/versions.hpp"

namespace marks {

// Where the running interpreter's pathlib keeps the code of its exact PosixPath: 3.11's and 3.12's
// one module, or 3.13's pathlib._local (PurePath, Path) with the bases PurePathBase and PathBase
// in pathlib._abc.
struct PathlibCode {
  CodeModule local;     // PurePath and Path, with the `os`, `io` and `ntpath` they name
  CodeModule abstract;  // exists, _ignore_error, and on 3.13 with_segments and the bases' methods
};
// That code, where `type` is pathlib's own PosixPath with plain attribute access and `path` was
// proven on this interpreter; nothing otherwise.
std::optional<PathlibCode> plain_path_code(const Context &names, PyTypeObject *type, FastPath path);

// The decisions on `/` and `str()` for the pathlib of 3.12 and 3.13 (paths_raw.cpp).
bool joins_raw_paths_plainly(RowCheck &rows, PyTypeObject *type, const PathlibCode &code);
bool texts_raw_paths_plainly(RowCheck &rows, PyTypeObject *type, const PathlibCode &code);

// 3.11: whether the parse of a path's parts, the flavour's `parse_parts` run by `_parse_args`
// (`splitroot`, `sys.intern`, `reversed`, `len`), is pathlib's own for paths of `type`, with its
// flavour read plainly and neither those nor `further_flavour_rows` set on the flavour itself.
bool parses_parts_plainly(RowCheck &rows, PyTypeObject *type, const CodeModule &pathlib,
                          std::initializer_list<Name> further_flavour_rows);

// 3.13: the PathBase that pathlib._local's classes derive from, when it is `abstract`'s
// (pathlib._abc's) own exact class, whose read_text and write_text Path's run; nothing otherwise.
Ref own_path_base(const Context &names, PyObject *local, PyObject *abstract);

// Whether the io that `module` (pathlib's module of methods) opens files with has io's own `open`
// and `text_encoding`, the two its read_text and write_text call.
bool opens_with_own_io(RowCheck &rows, PyObject *module);

// Whether each builtin that `module`'s code names (by its row) is the interpreter's own, as the
// row expects, and not shadowed in the module.
inline bool uses_own_builtins(RowCheck &rows, PyObject *module, std::initializer_list<Name> used) {
  return rows.of(module, used);
}

// `_codecs.lookup`, through which io's text files find their codec, where it is the interpreter's
// own; nothing otherwise.
Ref own_codec_lookup(RowCheck &rows);
// The incremental decoder class that the codec registry's entry for "utf-8" gives a text file
// opened with that encoding now, looked up as io looks it up through `lookup`; nothing where the
// entry is no text encoding or the lookup fails. Not noted: a verdict resting on it looks it up
// again.
Ref utf8_decoder_class(const Context &names, PyObject *lookup);
// Whether that class, `decoder`, is the standard library's decoder: codecs'
// BufferedIncrementalDecoder over _codecs.utf_8_decode, on a plain class.
bool is_standard_utf8_decoder(RowCheck &rows, PyObject *decoder);

// Whether a text file opened with encoding "utf-8" encodes with the interpreter's own UTF-8
// encoder (io's C encoder, chosen by the codec's name) over codecs' own incremental encoder class.
bool is_standard_utf8_encoder(RowCheck &rows);

// `directory / name` for an exact str name on 3.12 and 3.13: a new path of the directory's type
// whose `_raw_paths` is a copy of the directory's with the name appended, as PurePath.__init__
// builds it; nothing else of the new path is set. Nothing where the directory has no list of
// segments (pathlib then raises its own error).
std::optional<Ref> join_raw_paths(const Context &names, PyObject *directory, PyObject *name);

// The str of a path whose string and parts are not computed yet, made as pathlib's __str__ makes
// it, with the slots set that pathlib sets; nothing for any other path (one whose segments are
// not a list of exact strs, or whose sys.intern is no longer the builtin). `prefix` is the parse
// of earlier segments that this path may extend; it is left holding the parse of this path's
// segments but its last, where a sibling can extend it.
std::optional<Ref> text_of_unparsed(const Context &names, PrefixParse &prefix, PyObject *path);

}  // namespace marks
