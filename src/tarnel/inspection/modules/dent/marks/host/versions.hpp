// The interpreter versions each fast path was proven on, and the host lookups that differ
// between them.
//
// A fast path does in C++ what the standard library's code does; it is exact only for the
// library it was compared with. Each one is on only on the interpreter versions (major.minor)
// named in versions.cpp, whose own library the differential tests run against; on any other version
// it is off and the module makes the host calls.
// Part of host recognition. May use: the C API only.
#pragma once

#include "ref.hpp"

namespace marks {

enum class FastPath {
  json_writer,   // json.dumps(data, ensure_ascii=False, indent=2) written here
  json_reader,   // json.loads(text) parsed here
  direct_read,   // path.read_text(encoding="utf-8") read and decoded here
  direct_write,  // path.write_text(text, encoding="utf-8") and path.replace(target) written here
  exists,        // path.exists() as one stat(2)
  join,          // directory / name made here
  path_text,     // str(path) of a path whose string is not made yet, made here
  frame_reads,   // summary and listing read straight from the marks file, without its document
  in_place,      // a change of one record written around the marks file's other bytes
  sort,          // list.sort(key=itemgetter(...)) over bools and strs sorted here
  resolve,       // path.resolve() with os.path.realpath's lookups made here
};

// The pathlib whose code the path fast paths reproduce on the running interpreter.
enum class Pathlib {
  parsed_parts,  // 3.11: one module; a path holds its parsed `_drv`, `_root`, `_parts`
  raw_paths,     // 3.12: one module; a path holds its unparsed `_raw_paths`
  package,       // 3.13: `_raw_paths` too, the code split over pathlib._local and pathlib._abc
  other,         // anything else: no path fast path
};

// The supported interpreter versions, in order; `other` for any other.
enum class Interpreter { python_3_11, python_3_12, python_3_13, other };

// The version of the running interpreter.
Interpreter running_interpreter();

// Whether `path` was proven on the running interpreter's version.
bool is_proven(FastPath path);

// Whether MARKS_WITHOUT_FAST_PATHS turned `path` off (fast_paths_off.cpp).
bool is_switched_off(FastPath path);

// The layout of the running interpreter's pathlib.
Pathlib running_pathlib();

}  // namespace marks
