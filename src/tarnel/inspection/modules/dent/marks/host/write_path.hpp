// Host recognition for the write of the marks file: whether `temporary.write_text(text,
// encoding="utf-8")` and `temporary.replace(target)` run the standard library's own code, so that
// the system calls' direct write and rename (system::write_text, system::replace) do what they do.
// May use: the C API and its private parts, the module's interned names; names the standard
// library's internals. Nothing of the store.
#pragma once

#include "names.hpp"

namespace marks {

// The verdict on one save's `temporary.write_text(text, encoding="utf-8")`, then
// `temporary.replace(target)`. Each step is judged when it is about to run, from what the host
// holds then, and no judgement runs Python code: the write runs audit hooks and releases the
// interpreter lock, so a hook or another thread may rebind what replace calls by the time the
// host would look it up, and the host would then call what is bound.
class PlainWrite {
 public:
  PlainWrite(const Context &names, PyObject *temporary, PyObject *target)
      : names_(names), temporary_(temporary), target_(target) {}

  // Whether write_text is pathlib's own code writing through io's `open` and the codec
  // registry's standard UTF-8 encoder.
  bool writes() const;
  // Whether replace is pathlib's own code renaming with os.replace, judged anew at each call.
  bool replaces() const;
  // The path `replace` makes of the target once the file is renamed and returns:
  // `type(temporary)(target)` (3.11) or `temporary.with_segments(target)` (3.12 on). The direct
  // rename makes it as well and drops it, where patched pathlib code (sys.intern, the flavour)
  // would see it made; on 3.11, where pathlib's own code would make it and leave no trace, it is
  // not made.
  void make_replaced_path() const;

 private:
  // The plain path type both steps need: an exact PosixPath of pathlib's, the target of the same
  // type, attributes read plainly, and the module that defines its methods; nothing otherwise.
  Ref pathlib_of_methods() const;
  // Whether 3.11's pathlib would make the replaced path, drop it and leave no trace of it.
  bool makes_path_unseen(PyObject *pathlib) const;

  const Context &names_;
  PyObject *temporary_;
  PyObject *target_;
};

}  // namespace marks
