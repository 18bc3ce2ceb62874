// Host recognition for the codecs: the codec registry's UTF-8 decoder and encoder that io's text
// files use.
#include <cstring>
#include <optional>

#include "host/compat.hpp"
#include "host/pathlib.hpp"

namespace marks {
namespace {

// The codec registry's entry for "utf-8" as io's text files look it up
// (`_PyCodec_LookupTextEncoding`) through `lookup`, the interpreter's own `_codecs.lookup`,
// refused unless it is a text encoding. Nothing when the lookup fails.
std::optional<Ref> lookup_text_encoding(const Context &names, PyObject *lookup) {
  PyObject *found = PyObject_CallOneArg(lookup, names[Name::utf8_encoding]);
  if (found == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref info = Ref::steal(found);
  if (PyTuple_CheckExact(info.get())) {
    return info;
  }
  PyObject *flag = nullptr;
  int has_flag = get_optional_attribute(info.get(), names[Name::utf8_is_text_encoding], &flag);
  if (has_flag == 0) {
    return info;
  }
  int is_text_encoding = has_flag > 0 ? PyObject_IsTrue(Ref::steal(flag).get()) : -1;
  if (is_text_encoding <= 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return info;
}

}  // namespace

Ref own_codec_lookup(RowCheck &rows) {
  const Context &names = rows.names();
  // `_codecs.lookup` is `_PyCodec_Lookup`, which 3.13 no longer exports.
  Ref codecs = loaded_module(names[Name::codecs_accelerator_loaded]);
  Ref lookup = codecs ? attribute(codecs.get(), names[Name::codec_lookup]) : Ref();
  PyModuleDef *definition = codecs ? PyModule_GetDef(codecs.get()) : nullptr;
  if (definition == nullptr) {
    PyErr_Clear();
    return Ref();
  }
  return std::strcmp(definition->m_name, "_codecs") == 0 && rows.holds(Name::codec_lookup, lookup.get())
             ? std::move(lookup)
             : Ref();
}

Ref utf8_decoder_class(const Context &names, PyObject *lookup) {
  std::optional<Ref> info = lookup_text_encoding(names, lookup);
  if (!info) {
    return Ref();
  }
  Grounds read_again;  // an attribute of the entry, which no note holds
  NotingLookups not_noted(read_again);
  Ref decoder = attribute(info->get(), names[Name::utf8_decoder]);
  return decoder && PyType_CheckExact(decoder.get()) ? std::move(decoder) : Ref();
}

// codecs' BufferedIncrementalDecoder over _codecs.utf_8_decode, on a plain class.
bool is_standard_utf8_decoder(RowCheck &rows, PyObject *decoder) {
  const Context &names = rows.names();
  Ref codecs = loaded_module(names[Name::codecs_loaded]);
  Ref base = codecs ? attribute(codecs.get(), names[Name::codecs_base_decoder]) : Ref();
  if (decoder == nullptr || !base || !PyType_Check(base.get())) {
    return false;
  }
  CodeModule code{std::move(codecs)};  // its namespace is the evidence
  return rows.of(decoder,
                 {Name::utf8_decoder_new, Name::utf8_decoder_getattribute, Name::utf8_decoder_setattr,
                  Name::utf8_decoder_init, Name::utf8_decoder_decode, Name::utf8_decoder_buffer_decode},
                 code) &&
         rows.of(base.get(), {Name::codecs_base_decoder_init}, code);
}

// Whether text files opened with encoding "utf-8" encode as the interpreter's own UTF-8: io picks
// its C encoder by the codec's name, "utf-8", and makes the codec's incremental encoder for each
// file, here a plain class whose __init__ is codecs' own.
bool is_standard_utf8_encoder(RowCheck &rows) {
  const Context &names = rows.names();
  Ref lookup = own_codec_lookup(rows);
  std::optional<Ref> info = lookup ? lookup_text_encoding(names, lookup.get()) : std::nullopt;
  Ref codecs = loaded_module(names[Name::codecs_loaded]);
  Ref info_type = codecs ? attribute(codecs.get(), names[Name::codecs_info_class]) : Ref();
  if (!info || !info_type || as_object(Py_TYPE(info->get())) != info_type.get()) {
    return false;
  }
  Ref encoder = attribute(info->get(), names[Name::utf8_encoder]);
  return rows.of(info->get(), {Name::utf8_name}) && encoder && PyType_CheckExact(encoder.get()) &&
         rows.of(encoder.get(),
                 {Name::utf8_encoder_new, Name::utf8_encoder_getattribute, Name::utf8_encoder_setattr,
                  Name::utf8_encoder_init},
                 CodeModule{std::move(codecs)});
}

}  // namespace marks
