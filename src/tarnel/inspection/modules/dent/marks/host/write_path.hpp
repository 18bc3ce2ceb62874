// Host recognition for the write of the marks file: whether `json.dumps(data, ensure_ascii=False,
// indent=2)`, `temporary.write_text(text, encoding="utf-8")` and `temporary.replace(target)` run
// the standard library's own code, so that the codec's writer and the system calls' direct write
// and rename (system::write_text, system::replace) do what they do.
// May use: the C API and its private parts, the module's interned names; names the standard
// library's internals. Nothing of the store.
#pragma once

#include <cstdint>

#include "host/recognise.hpp"
#include "names.hpp"

namespace marks {

// The one verdict on a save's dumps, write and replace, decided at the first question from what
// the host holds then, with what it rests on noted; no judgement runs Python code. The write runs
// audit hooks and releases the interpreter lock, so a hook or another thread may rebind what
// replace calls by the time the host would look it up, and the host would then call what is
// bound: a question asked after code that is not the module's own may have run checks the notes
// first and decides anew where they no longer hold. The write also rests on the codec registry's
// entry, which no note can check without running the lookup: it is asked before any other code
// runs, and decided anew otherwise.
class PlainWrite {
 public:
  PlainWrite(const Context &names, PyObject *json, PyObject *temporary, PyObject *target)
      : names_(names), json_(json), temporary_(temporary), target_(target) {}

  // Whether json.dumps is the standard library's encoder, so that the codec's writer writes its text.
  bool encodes();
  // Whether write_text is pathlib's own code writing through io's `open` and the codec
  // registry's standard UTF-8 encoder.
  bool writes();
  // Whether replace is pathlib's own code renaming with os.replace.
  bool replaces();
  // The path `replace` makes of the target once the file is renamed and returns:
  // `type(temporary)(target)` (3.11) or `temporary.with_segments(target)` (3.12 on). The direct
  // rename makes it as well and drops it, where patched pathlib code (sys.intern, the flavour)
  // would see it made; on 3.11, where pathlib's own code would make it and leave no trace, it is
  // not made.
  void make_replaced_path();

 private:
  struct Verdict {
    bool encodes = false;
    bool writes = false;
    bool replaces = false;
    bool path_unseen = false;  // 3.11: the replaced path's making leaves no trace (see decide_rename)
    Grounds grounds;
    std::uint64_t checked_at = 0;
    bool decided = false;
  };
  // The verdict, decided whole where it was not yet or where `at_once` asks for a part that must
  // be decided before other code runs.
  const Verdict &current(bool at_once);
  void decide();
  void decide_rename(PyObject *pathlib);
  // The plain path type every step needs: an exact PosixPath of pathlib's, the target of the same
  // type, attributes read plainly, and the module that defines its methods; nothing otherwise.
  Ref pathlib_of_methods() const;
  bool decide_write(PyObject *pathlib) const;
  // Whether 3.11's pathlib would make the replaced path of any target whose parts parse to
  // themselves, drop it and leave no trace of it.
  bool makes_path_unseen(RowCheck &rows, PyObject *pathlib) const;

  const Context &names_;
  PyObject *json_;
  PyObject *temporary_;
  PyObject *target_;
  Verdict verdict_;
};

}  // namespace marks
