// Host recognition for json: whether the module's json is the standard library's, untouched, so
// that the codec's writer and reader give what its dumps and loads give.
// May use: the C API and its private parts; names json's internals. Nothing of the store.
#pragma once

#include <optional>

#include "codec/reader.hpp"
#include "names.hpp"

namespace marks {

class RowCheck;

// Whether `json.dumps(data, ensure_ascii=False, indent=2)` runs the standard library's code, so
// that the codec's writer writes what it writes.
bool is_standard_encoder(const Context &names, PyObject *json);

// `json.loads(text)` judged to run the standard library's decoder with its standard settings, so
// that the codec's reader builds what it builds: the module, its `_default_decoder`, that one's
// scanner, and the objects the scanner gives for the three constants. What the judgement read is
// noted (see Grounds) but for the scanner the decoder holds, read again by `is_current`; the
// scanner's own settings cannot change.
struct StandardDecoder {
  Ref json;
  Ref decoder;
  Ref scanner;
  Ref nan;
  Ref infinity;
  Ref negative_infinity;
  // Whether loads through `json`, whose judgement's notes hold, still decodes with this.
  bool is_current(const Context &names, PyObject *json) const;
  // The constants, with the nesting the reader may follow from here.
  Constants constants() const;
};
// Judged with `check`, the checker of the decision's notes.
std::optional<StandardDecoder> judge_standard_decoder(RowCheck &check, PyObject *json);
// The constants of `json.loads(text)` when it is the standard library's decoder; nothing otherwise.
std::optional<Constants> standard_decoder(const Context &names, PyObject *json);

// The most containers, counting from the outermost and empty ones included, that json.loads and
// `json.dumps(data, ensure_ascii=False, indent=2)` surely nest, called from here, without raising
// RecursionError. Deeper values are left to them, which then raise as they do (or not).
int loads_deepest();
int dumps_deepest();

}  // namespace marks
