// Host recognition for `path.resolve()` and `root in path.parents`: while pathlib's code for them,
// posixpath's realpath and the os calls it makes are the standard library's own, they are made
// here, with the same lstat, readlink, stat and getcwd calls in the same order, the same errors,
// and the same paths and cached state left behind.
// May use: the C API and its private parts, the module's interned names, the system calls; names
// the standard library's internals. Nothing of the store.
#pragma once

#include <optional>

#include "host/paths.hpp"
#include "names.hpp"

namespace marks {

// `path.resolve()` (non-strict). On a plain PosixPath whose string pathlib has not made yet, with
// pathlib's own resolve over posixpath's own realpath, the realpath is made here, then the new
// path and its stat where pathlib's code for them is its own (else through the path's methods),
// and the symbolic-link loop check through the names it looks up; any other path is asked.
// `paths` is told once other code has run.
Ref resolve(const Context &names, PlainPaths &paths, PyObject *path);

// `ancestor in path.parents` for two absolute PosixPaths of one type, answered as pathlib's code
// answers it (the parents it would make compared by their str; the ancestor's comparison cache
// and, on 3.13, the path's parsed parts left as that code leaves them), while that code is the
// standard library's own; nothing otherwise, nothing then changed.
std::optional<bool> has_ancestor(const Context &names, PlainPaths &paths, PyObject *path, PyObject *ancestor);

}  // namespace marks
