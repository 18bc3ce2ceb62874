// The JSON reader (see reader.hpp). May use: the C API.
#include "codec/reader.hpp"

namespace marks {
namespace {

// Tests the Ref before moving from it, so a rejected text comes out as nullopt and not as an
// optional holding an empty Ref.
std::optional<Ref> taken(Ref parsed) { return parsed ? std::optional<Ref>(std::move(parsed)) : std::nullopt; }

}  // namespace

std::optional<Ref> parse_exactly(PyObject *text, const Constants &constants, KeyCache &keys) {
  // A str subclass is left to json.loads too; a failed READY sets an error, cleared because
  // nullopt must leave none pending.
  if (!PyUnicode_CheckExact(text) || PyUnicode_READY(text) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  void *data = PyUnicode_DATA(text);
  return taken(parse_paused([&] {
    // The one-byte kind is Latin-1, not UTF-8: the unit 0xE9 is itself a character, so is_utf8
    // stays false here.
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        return Parser(text, static_cast<Py_UCS1 *>(data), length, constants, keys).parse();
      case PyUnicode_2BYTE_KIND:
        return Parser(text, static_cast<Py_UCS2 *>(data), length, constants, keys).parse();
      default: return Parser(text, static_cast<Py_UCS4 *>(data), length, constants, keys).parse();
    }
  }));
}

std::optional<Ref> parse_utf8_exactly(PyObject *content, const Constants &constants, KeyCache &keys) {
  return parse_utf8_span_exactly(content, 0, static_cast<std::size_t>(PyBytes_GET_SIZE(content)), constants,
                                 keys);
}

// Needs begin <= end <= the size of `content`, unchecked here. The span must hold one whole value:
// of "12,", [0, 2) gives 12 and [0, 3) nothing.
std::optional<Ref> parse_utf8_span_exactly(PyObject *content, std::size_t begin, std::size_t end,
                                           const Constants &constants, KeyCache &keys) {
  const auto *bytes = reinterpret_cast<const Py_UCS1 *>(PyBytes_AS_STRING(content));
  return taken(parse_paused([&] {
    // The str may be null because with is_utf8 strings are made from the bytes, never cut from it.
    return Parser<Py_UCS1, true>(nullptr, bytes + begin, static_cast<Py_ssize_t>(end - begin), constants,
                                 keys)
        .parse();
  }));
}

}  // namespace marks
