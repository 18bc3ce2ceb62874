// The JSON reader (see reader.hpp). May use: the C API.
#include "codec/reader.hpp"

namespace marks {
namespace {

std::optional<Ref> taken(Ref parsed) { return parsed ? std::optional<Ref>(std::move(parsed)) : std::nullopt; }

}  // namespace

std::optional<Ref> parse_exactly(PyObject *text, const Constants &constants) {
  if (!PyUnicode_CheckExact(text) || PyUnicode_READY(text) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  void *data = PyUnicode_DATA(text);
  return taken(parse_paused([&] {
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND: return Parser(text, static_cast<Py_UCS1 *>(data), length, constants).parse();
      case PyUnicode_2BYTE_KIND: return Parser(text, static_cast<Py_UCS2 *>(data), length, constants).parse();
      default: return Parser(text, static_cast<Py_UCS4 *>(data), length, constants).parse();
    }
  }));
}

std::optional<Ref> parse_utf8_exactly(PyObject *content, const Constants &constants) {
  return taken(parse_paused([&] { return utf8_parser(content, constants).parse(); }));
}

std::optional<Ref> parse_utf8_span_exactly(PyObject *content, std::size_t begin, std::size_t end,
                                           const Constants &constants) {
  const auto *bytes = reinterpret_cast<const Py_UCS1 *>(PyBytes_AS_STRING(content));
  return taken(parse_paused([&] {
    return Parser<Py_UCS1, true>(nullptr, bytes + begin, static_cast<Py_ssize_t>(end - begin), constants)
        .parse();
  }));
}

}  // namespace marks
