// The host lookups that differ between the supported interpreter versions.
#pragma once

#include "ref.hpp"

namespace marks {

// The codec registry's entry for `encoding` as io's text files look it up
// (`_PyCodec_LookupTextEncoding`): through the interpreter's own `_codecs.lookup`, refused
// unless it is a text encoding. An empty Ref, with no error set, when `_codecs.lookup` is not
// the builtin or the lookup fails.
Ref lookup_text_encoding(const char *encoding);

}  // namespace marks
