// Writing the marks file's encoded bytes directly, in place of `write_text` and `replace`.
//
// `_save` ends with `temporary.write_text(text, encoding="utf-8")` and `temporary.replace(path)`.
// When those run the standard library's own code on a plain PosixPath, the module writes the
// encoder's UTF-8 bytes itself with the system calls io's file objects and os.replace make, in
// their order and with their audit events, errors and the state they leave behind.
#pragma once

#include <string_view>

#include "store.hpp"

namespace marks {

// Whether `temporary.write_text(text, encoding="utf-8")` then `temporary.replace(target)` are
// pathlib's own code writing through io's `open` and the codec registry's standard UTF-8 encoder,
// and os.replace renaming, so that `write_and_replace` does what they do. Decided anew at each
// call; it reads what the host holds now and runs no Python code.
bool writes_plainly(const Context &context, PyObject *temporary, PyObject *target);

// Writes `content`, the UTF-8 of the text, to `temporary` and renames it over `target` as
// `write_text` and `replace` would; what `replace` returns is not made.
void write_and_replace(PyObject *temporary, PyObject *target, std::string_view content);

}  // namespace marks
