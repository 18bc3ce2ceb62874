// Host recognition for the write of the marks file: whether `temporary.write_text(text,
// encoding="utf-8")` and `temporary.replace(target)` run the standard library's own code, so that
// the system calls' direct write (system::write_text_and_replace) does what they do.
// May use: the C API and its private parts, the module's interned names; names the standard
// library's internals. Nothing of the store.
#pragma once

#include "names.hpp"

namespace marks {

// Whether `temporary.write_text(text, encoding="utf-8")` then `temporary.replace(target)` are
// pathlib's own code writing through io's `open` and the codec registry's standard UTF-8 encoder,
// and os.replace renaming. Decided anew at each call; it reads what the host holds now and runs
// no Python code.
bool writes_plainly(const Context &context, PyObject *temporary, PyObject *target);

// The path `temporary.replace(target)` makes of the target once the file is renamed and returns:
// `type(temporary)(target)` (3.11) or `temporary.with_segments(target)` (3.12 on). The direct
// write makes it as well and drops it: patched pathlib code (sys.intern, the flavour) sees it.
void make_replaced_path(PyObject *temporary, PyObject *target);

}  // namespace marks
