// Host recognition for pathlib: the paths of one operation tested, joined and read as pathlib
// does it, while pathlib's code (and os's, io's and the codecs' it runs) is the standard
// library's own.
// May use: the C API and its private parts, the module's interned names; names the standard
// library's internals. Nothing of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/json.hpp"
#include "host/recognise.hpp"
#include "names.hpp"

namespace marks {

struct PathlibCode;

// The parse that the str of 3.12's and 3.13's paths (paths_raw.cpp) last made of a path's segments
// but its last: a sibling of the same directory parses only its own last segment again.
struct PrefixParse {
  std::vector<Ref> segments;  // matched by identity; held, so no other str can take their place
  Ref root;                   // "" or "/"
  std::vector<Ref> tail;      // the interned parts
};

// The text that the str of 3.11's paths (paths.cpp) last made of a path's drive, root and parts
// but its last: a sibling of the same directory, or the directory itself, copies it and adds
// only its own further parts.
struct PrefixText {
  Ref drive;               // matched by identity, as are the parts; held, so no other str can
  Ref root;                // take their place
  std::vector<Ref> parts;  // parts[0] is the anchor where drive or root is set
  Ref text;                // drive + root + "/".join of the parts after the anchor
};

// `path.exists()`, `directory / name` and the reading of `read_text` for the paths of one
// operation. On a plain PosixPath whose code is pathlib's own, they are done here exactly as
// pathlib does them (one stat(2), one new path, the file's bytes); any other path is asked.
// What is pathlib's own is decided when first needed; each later use after code that is not the
// module's own may have run (`outside_code_count` moved) checks first that what the verdict rests
// on is unchanged, since that code may have patched pathlib, and decides anew where it is not.
class PlainPaths {
 public:
  explicit PlainPaths(const Context &context) : context_(context) {}
  bool exists(PyObject *path);
  // `path.exists()` of a file whose `read_text(encoding="utf-8")`, and json.loads of that text,
  // follow where it exists: one decision judges them all.
  bool exists_before_read(PyObject *path) {
    reading_ = true;
    return exists(path);
  }
  Ref join(PyObject *directory, PyObject *name);
  // `directory / name` whose one use is to be joined again (`join(child, further)`): its drive,
  // root and parts are made now, and the path itself, which nothing else can see, only where the
  // second join is not done here.
  struct Child {
    Ref made;       // the path, where it was made
    Ref directory;  // else the directory, whose type the path has, and what the path is made of
    Ref drive;
    Ref root;
    Ref parts;
  };
  Child child(PyObject *directory, PyObject *name);
  Ref join(Child &child, PyObject *further);
  // The child's path, made now where it was not.
  Ref made(Child &child);
  // Whether `path.read_text(encoding="utf-8")` is pathlib's own reading through the io module's
  // file objects and the codec registry's standard UTF-8 decoder, so that reading the file's
  // bytes here and decoding them as it does gives the same text.
  bool reads_plainly(PyObject *path);
  // The constants of `json.loads(text)` through `json` where it is the standard library's decoder
  // (see judge_standard_decoder), from the verdict where `json` is the module it judged.
  std::optional<Constants> decoder(PyObject *json);
  // `str(path)` of a plain path whose string pathlib has not made yet, made here as pathlib's
  // __str__ makes it (with the slots it sets); nothing for any other path.
  std::optional<Ref> text(PyObject *path);
  // Whether pathlib's code that makes a path of segments (`with_segments` and what it calls), and
  // that makes a path's str from its parsed parts, is the library's own for paths of this type.
  bool joins_plainly(PyObject *path) { return is_plain(path, join_use); }
  bool texts_plainly(PyObject *path) { return is_plain(path, text_use); }

 private:
  // text_use: str(path) of a path whose string pathlib has not made yet, made here.
  enum Use { exists_use, read, join_use, text_use, uses };
  struct Verdict {
    Ref type;
    std::optional<bool> plain[uses];
    Ref ignored_errnos;                   // pathlib's _IGNORED_ERRNOS, for an exists() judged plain
    PrefixParse text_prefix;              // for text_use, resting on the same grounds: 3.12 and 3.13
    PrefixText parsed_text_prefix;        // and 3.11
    Ref codec_lookup;                     // for a read judged plain: `_codecs.lookup`
    Ref utf8_decoder;                     // and the decoder class of its "utf-8" entry
    std::optional<StandardDecoder> json;  // judged with the read, from the loaded json
    Grounds grounds;
    Grounds reading_grounds;                             // what the read and json's decoder rest on
    std::uint64_t checked_at = outside_code_count;       // when the grounds were last seen to hold
    std::uint64_t read_checked_at = outside_code_count;  // and the reading grounds
  };
  void check_grounds();
  void check_reading();
  bool is_plain(PyObject *path, Use use);
  bool decide(PyObject *path, Use use);
  // `rows` checks the rows of the decision's current notes.
  bool judge(RowCheck &rows, PyTypeObject *type, Use use, const PathlibCode &code);
  bool decide_exists(RowCheck &rows, PyTypeObject *type, const PathlibCode &code);
  bool read_parsed(PyObject *directory, PyObject *name, Ref &drive, Ref &root, Ref &parts);
  Ref from_parsed_parts(PyObject *directory, PyObject *drive, PyObject *root, PyObject *parts);

  const Context &context_;
  bool reading_ = false;
  Verdict verdict_;
};

}  // namespace marks
