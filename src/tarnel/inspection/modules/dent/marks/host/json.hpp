// Host recognition for json: whether the module's json is the standard library's, untouched, so
// that the codec's writer and reader give what its dumps and loads give.
// May use: the C API and its private parts; names json's internals. Nothing of the store.
#pragma once

#include <optional>

#include "codec/reader.hpp"
#include "names.hpp"

namespace marks {

// Whether `json.dumps(data, ensure_ascii=False, indent=2)` runs the standard library's code, so
// that the codec's writer writes what it writes.
bool is_standard_encoder(const Context &names, PyObject *json);

// The constants of `json.loads(text)` when it runs the standard library's decoder with its
// standard settings, so that the codec's reader builds what it builds; nothing otherwise.
std::optional<Constants> standard_decoder(const Context &names, PyObject *json);

// The most containers, counting from the outermost and empty ones included, that json.loads and
// `json.dumps(data, ensure_ascii=False, indent=2)` surely nest, called from here, without raising
// RecursionError. Deeper values are left to them, which then raise as they do (or not).
int loads_deepest();
int dumps_deepest();

}  // namespace marks
