// Recognising the writer's own output: whether a text is exactly what encode_exactly writes for the
// value json.loads builds from it, so that a change of one member can be written by splicing the
// newly encoded member into the old text instead of building and encoding every value.
// May use: the C++ library and the codec's byte blocks (it reads bytes and builds no objects). Knows nothing
// of the store; the caller names the one nested object it wants the members of.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace marks {

// The bytes [begin, end) of the scanned text.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One member of an object: its key as written, quotes included, and its value's text.
struct MemberSpan {
  TextSpan key;
  TextSpan value;
};

// The members of one object, in the text's order; `whole` runs from its '{' to its '}'.
struct ObjectSpans {
  TextSpan whole;
  std::vector<MemberSpan> members;
};

// What a scan of an exact text found: the top-level object's members and, when its member
// `nested_key` (a key the writer writes without escapes) is present, that member's index and,
// when its value is an object, that object's members.
struct CanonicalText {
  ObjectSpans top;
  std::optional<std::size_t> nested_member;
  std::optional<ObjectSpans> nested;
};

// The UTF-8 bytes of a file qualify when they hold no '\r' (which reading as text would
// translate), are strictly valid UTF-8, and equal json.dumps(json.loads(text), ensure_ascii=False,
// indent=2) with a top-level object: the writer's indentation, separators and escapes, ints
// without sign on zero or leading zeros and within 18 digits, floats in float's repr (no NaN or
// infinity), no key twice in any object, and no containers, empty ones included, nested more than
// `deepest` (and the writer's own bound) deep. Anything else gives nothing: the caller then reads
// the text as json.loads does.
std::optional<CanonicalText> scan_canonical(std::string_view bytes, std::string_view nested_key, int deepest);

}  // namespace marks
