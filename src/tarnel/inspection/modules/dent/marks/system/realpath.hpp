// A filename's real path made from the system calls, the way each supported version's
// os.path.realpath makes it (non-strict): posixpath's operations on strs, each part resolved with
// lstat, readlink and getcwd in the order, and with the errors, of its code, and the same str made.
// Whether realpath's code is the standard library's own is its caller's to decide.
//
// realpath is recursive up to 3.12 (_joinrealpath, then abspath) and keeps a stack of the parts
// left in 3.13, which also makes no stat to find a loop. The interpreter lock stays held from the
// first call to the last: the host releases it around each, and another thread might then rebind
// a function that the next step looks up; with it held, the calls are all made as the host makes
// them when no other thread happens to run meanwhile, so nothing a thread can see differs.
// May use: POSIX through system.hpp, and the C API. Knows nothing of host recognition.
#pragma once

#include <optional>

#include "ref.hpp"

namespace marks::system {

// posixpath's operations on the strs of a path, which the path made of a real path uses too.
bool starts_with_separator(PyObject *text);
bool is_ascii(PyObject *text, const char *expected);  // whether `text` is the ASCII `expected`
Ref concat(PyObject *left, PyObject *right);
Ref substring(PyObject *text, Py_ssize_t start, Py_ssize_t end);

// realpath of 3.11 and 3.12: `_joinrealpath('', filename, False, {})` resolving each part in turn
// and each link's target within it, then abspath. Nothing where links nest deeper than
// `depth_limit`: those are left to the host, whose recursion limit they would approach.
std::optional<Ref> joined_real_path(PyObject *filename, int depth_limit);

// realpath of 3.13: the parts left on a stack, a link's target's parts pushed over it with a
// mark, an unresolvable or looping link kept as it stands.
Ref stacked_real_path(PyObject *filename);

}  // namespace marks::system
