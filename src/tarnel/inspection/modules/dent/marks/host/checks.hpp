// Every host object host recognition checks before a fast path stands in for the standard
// library's code: one row per object, naming it as Python code reaches it on each supported
// interpreter. The rows give the host units the names they look up (interned with the module's
// names, see names.hpp) and the tests the list of objects to patch (tests/test_host_checks.py
// reads the rows below), so the two cannot drift apart: a host unit looks up no internal name
// that is not a row here.
// Part of host recognition; included by names.hpp and the host units only.
//
// X(id, kind, name, (on 3.11, on 3.12, on 3.13), expected): the object is `name` in the owner (a
// module, a class, an object, a dict, a function; the owner as a Python expression), "" where that
// interpreter's recognition does not check it, EVERY(owner) where it is the same on each;
// `expected` says what it must be beyond its kind.
// `RowCheck` (recognise.hpp) checks a row by its kind, then by what it expects:
//   ANY                   the kind says it all, or the unit's own code judges it
//   BOUND(module, "name") a builtin function of that C name bound to the module of that row
//   OBJECT(o), TYPE(t)    exactly the interpreter's object `o`, its type `t`
//   TEXT("t")             an exact str of that text
//   DEFAULTS("d")         defaults as Python writes them: `'r', -1, None` for `__defaults__`,
//                         `name=True` for `__kwdefaults__`; a builtin by its name, `int.__repr__`
//   PREDICATE(test)       what `test` (recognise.hpp) accepts
// The kinds, and what the checker of each asks:
//   module      a loaded module (`sys.modules[name]`) or a module a library module names
//   class       a class, the library's own
//   function    a plain function of the library's code (its code object, qualified name, file,
//               globals), bound in its class as the library binds it; an object's, its class's
//               and not set on the object
//   defaults    a function's `__defaults__` or `__kwdefaults__`; the owner is the function
//   builtin     a builtin function of the interpreter's own C module
//   value       an exact value: a text, a number, a table, a flag, an object of a given type
//   slot        a type slot left as the interpreter makes it: `__getattribute__` and `__setattr__`
//               plain attribute access, `__new__` object's, `__get__` none (its objects are no
//               descriptors)
//   member      a `__slots__` member of a path, read and written as pathlib does
//   property    a property whose getter is the library's code
//   unshadowed  a builtin the library's module uses, the interpreter's own and not shadowed there
#pragma once

// clang-format off
#define MARKS_HOST_CHECKS(X) \
  /* json: the module, dumps and loads */ \
  X(json_loaded, module, "json", EVERY("sys.modules"), ANY) \
  X(json_file, value, "__file__", EVERY("json"), ANY) \
  X(json_dumps, function, "dumps", EVERY("json"), ANY) \
  X(json_dumps_defaults, defaults, "__kwdefaults__", EVERY("json.dumps"), \
    DEFAULTS("skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True, cls=None, " \
             "indent=None, separators=None, default=None, sort_keys=False")) \
  X(json_loads, function, "loads", EVERY("json"), ANY) \
  X(json_loads_defaults, defaults, "__kwdefaults__", EVERY("json.loads"), \
    DEFAULTS("cls=None, object_hook=None, parse_float=None, parse_int=None, parse_constant=None, " \
             "object_pairs_hook=None")) \
  X(json_accelerator_loaded, module, "_json", EVERY("sys.modules"), ANY) \
  X(builtins_loaded, module, "builtins", EVERY("sys.modules"), ANY) \
  /* json's encoder */ \
  X(json_encoder_loaded, module, "json.encoder", EVERY("sys.modules"), ANY) \
  X(json_encoder_file, value, "__file__", EVERY("json.encoder"), ANY) \
  X(json_encoder_class, class, "JSONEncoder", EVERY("json"), ANY) \
  X(json_encoder_own_class, class, "JSONEncoder", EVERY("json.encoder"), ANY) \
  X(json_encoder_init, function, "__init__", EVERY("json.JSONEncoder"), ANY) \
  X(json_encoder_encode, function, "encode", EVERY("json.JSONEncoder"), ANY) \
  X(json_encoder_iterencode, function, "iterencode", EVERY("json.JSONEncoder"), ANY) \
  X(json_key_separator, value, "key_separator", EVERY("json.JSONEncoder"), TEXT(": ")) \
  X(json_item_separator, value, "item_separator", EVERY("json.JSONEncoder"), TEXT(", ")) \
  X(json_c_make_encoder, value, "c_make_encoder", ("", "", "json.encoder"), PREDICATE(is_none_or_native_encoder)) \
  X(json_native_make_encoder, class, "make_encoder", ("", "", "_json"), ANY) \
  X(json_make_iterencode, function, "_make_iterencode", EVERY("json.encoder"), ANY) \
  X(json_make_iterencode_defaults, defaults, "__defaults__", EVERY("json.encoder._make_iterencode"), \
    DEFAULTS("ValueError, dict, float, id, int, isinstance, list, str, tuple, int.__repr__")) \
  X(json_infinity, value, "INFINITY", EVERY("json.encoder"), PREDICATE(is_positive_infinity)) \
  X(json_encode_basestring, builtin, "encode_basestring", EVERY("json.encoder"), \
    BOUND(json_accelerator_loaded, "encode_basestring")) \
  X(json_escape, value, "ESCAPE", EVERY("json.encoder"), PREDICATE(is_escape_pattern)) \
  X(json_escape_table, value, "ESCAPE_DCT", EVERY("json.encoder"), PREDICATE(is_escape_table)) \
  /* json's decoder and its scanner */ \
  X(json_decoder_loaded, module, "json.decoder", EVERY("sys.modules"), ANY) \
  X(json_decoder_file, value, "__file__", EVERY("json.decoder"), ANY) \
  X(json_decoder_class, class, "JSONDecoder", EVERY("json"), ANY) \
  X(json_decoder_own_class, class, "JSONDecoder", EVERY("json.decoder"), ANY) \
  X(json_decoder_decode, function, "decode", EVERY("json.JSONDecoder"), ANY) \
  X(json_decoder_raw_decode, function, "raw_decode", EVERY("json.JSONDecoder"), ANY) \
  X(json_decoder_decode_defaults, defaults, "__defaults__", EVERY("json.JSONDecoder.decode"), \
    PREDICATE(is_whitespace_match)) \
  X(json_default_decoder, value, "_default_decoder", EVERY("json"), ANY) \
  X(json_scanner_type, class, "make_scanner", EVERY("_json"), ANY) \
  X(json_scanner, value, "scan_once", EVERY("json._default_decoder"), ANY) \
  X(json_scanner_strict, value, "strict", EVERY("json._default_decoder.scan_once"), OBJECT(Py_True)) \
  X(json_scanner_parse_float, value, "parse_float", EVERY("json._default_decoder.scan_once"), TYPE(PyFloat_Type)) \
  X(json_scanner_parse_int, value, "parse_int", EVERY("json._default_decoder.scan_once"), TYPE(PyLong_Type)) \
  X(json_scanner_object_hook, value, "object_hook", EVERY("json._default_decoder.scan_once"), OBJECT(Py_None)) \
  X(json_scanner_pairs_hook, value, "object_pairs_hook", EVERY("json._default_decoder.scan_once"), OBJECT(Py_None)) \
  X(json_scanner_parse_constant, value, "parse_constant", EVERY("json._default_decoder.scan_once"), ANY) \
  X(json_constant_nan, value, "NaN", EVERY("json.decoder._CONSTANTS"), ANY) \
  X(json_constant_infinity, value, "Infinity", EVERY("json.decoder._CONSTANTS"), ANY) \
  X(json_constant_negative_infinity, value, "-Infinity", EVERY("json.decoder._CONSTANTS"), ANY) \
  /* the codec registry's UTF-8 that io's text files decode and encode with */ \
  X(codecs_accelerator_loaded, module, "_codecs", EVERY("sys.modules"), ANY) \
  X(codec_lookup, builtin, "lookup", EVERY("_codecs"), BOUND(codecs_accelerator_loaded, "lookup")) \
  X(utf8_is_text_encoding, value, "_is_text_encoding", EVERY("codecs.lookup('utf-8')"), ANY) \
  X(utf8_decoder, class, "incrementaldecoder", EVERY("codecs.lookup('utf-8')"), ANY) \
  X(utf8_decoder_new, slot, "__new__", EVERY("codecs.lookup('utf-8').incrementaldecoder"), ANY) \
  X(utf8_decoder_getattribute, slot, "__getattribute__", EVERY("codecs.lookup('utf-8').incrementaldecoder"), ANY) \
  X(utf8_decoder_setattr, slot, "__setattr__", EVERY("codecs.lookup('utf-8').incrementaldecoder"), ANY) \
  X(utf8_decoder_init, function, "__init__", EVERY("codecs.lookup('utf-8').incrementaldecoder"), ANY) \
  X(utf8_decoder_decode, function, "decode", EVERY("codecs.lookup('utf-8').incrementaldecoder"), ANY) \
  X(utf8_decoder_buffer_decode, builtin, "_buffer_decode", EVERY("codecs.lookup('utf-8').incrementaldecoder"), \
    BOUND(codecs_accelerator_loaded, "utf_8_decode")) \
  X(codecs_loaded, module, "codecs", EVERY("sys.modules"), ANY) \
  X(codecs_base_decoder, class, "IncrementalDecoder", EVERY("codecs"), ANY) \
  X(codecs_base_decoder_init, function, "__init__", EVERY("codecs.IncrementalDecoder"), ANY) \
  X(codecs_info_class, class, "CodecInfo", EVERY("codecs"), ANY) \
  X(utf8_name, value, "name", EVERY("codecs.lookup('utf-8')"), TEXT("utf-8")) \
  X(utf8_encoder, class, "incrementalencoder", EVERY("codecs.lookup('utf-8')"), ANY) \
  X(utf8_encoder_new, slot, "__new__", EVERY("codecs.lookup('utf-8').incrementalencoder"), ANY) \
  X(utf8_encoder_getattribute, slot, "__getattribute__", EVERY("codecs.lookup('utf-8').incrementalencoder"), ANY) \
  X(utf8_encoder_setattr, slot, "__setattr__", EVERY("codecs.lookup('utf-8').incrementalencoder"), ANY) \
  X(utf8_encoder_init, function, "__init__", EVERY("codecs.lookup('utf-8').incrementalencoder"), ANY) \
  /* pathlib's modules and the path type */ \
  X(pathlib_loaded, module, "pathlib", EVERY("sys.modules"), ANY) \
  X(pathlib_local_loaded, module, "pathlib._local", ("", "", "sys.modules"), ANY) \
  X(pathlib_abc_loaded, module, "pathlib._abc", ("", "", "sys.modules"), ANY) \
  X(pathlib_file, value, "__file__", EVERY("pathlib"), ANY) \
  X(pathlib_local_file, value, "__file__", ("", "", "pathlib._local"), ANY) \
  X(pathlib_abc_file, value, "__file__", ("", "", "pathlib._abc"), ANY) \
  X(posix_path, class, "PosixPath", EVERY("pathlib"), ANY) \
  X(posix_path_getattribute, slot, "__getattribute__", EVERY("pathlib.PosixPath"), ANY) \
  X(posix_path_setattr, slot, "__setattr__", EVERY("pathlib.PosixPath"), ANY) \
  X(local_path, class, "Path", ("pathlib", "pathlib", "pathlib._local"), ANY) \
  X(local_posix_path, class, "PosixPath", ("", "", "pathlib._local"), ANY) \
  X(local_pure_path, class, "PurePath", ("pathlib", "pathlib", "pathlib._local"), ANY) \
  X(local_path_base, class, "PathBase", ("", "", "pathlib._local"), ANY) \
  X(abc_path_base, class, "PathBase", ("", "", "pathlib._abc"), ANY) \
  X(pathlib_os, module, "os", ("pathlib", "pathlib", "pathlib._local"), ANY) \
  X(pathlib_io, module, "io", ("pathlib", "pathlib", "pathlib._local"), ANY) \
  X(pathlib_sys, module, "sys", ("pathlib", "pathlib", "pathlib._local"), ANY) \
  X(pathlib_ntpath, module, "ntpath", ("", "pathlib", "pathlib._local"), ANY) \
  /* exists(): stat and the errors it passes over */ \
  X(path_exists, function, "exists", EVERY("pathlib.PosixPath"), ANY) \
  X(path_exists_defaults, defaults, "__kwdefaults__", ("", "pathlib.PosixPath.exists", "pathlib.PosixPath.exists"), \
    DEFAULTS("follow_symlinks=True")) \
  X(path_stat, function, "stat", EVERY("pathlib.PosixPath"), ANY) \
  X(path_stat_defaults, defaults, "__kwdefaults__", EVERY("pathlib.PosixPath.stat"), DEFAULTS("follow_symlinks=True")) \
  X(path_fspath, function, "__fspath__", EVERY("pathlib.PosixPath"), ANY) \
  X(path_str, function, "__str__", EVERY("pathlib.PosixPath"), ANY) \
  X(ignore_error, function, "_ignore_error", ("pathlib", "pathlib", "pathlib._abc"), ANY) \
  X(ignored_errnos, value, "_IGNORED_ERRNOS", ("pathlib", "pathlib", "pathlib._abc"), PREDICATE(is_errno_table)) \
  X(ignored_winerrors, value, "_IGNORED_WINERRORS", ("pathlib", "pathlib", "pathlib._abc"), PREDICATE(is_errno_table)) \
  X(abc_getattr, unshadowed, "getattr", ("pathlib", "pathlib", "pathlib._abc"), BOUND(builtins_loaded, "getattr")) \
  X(abc_os_error, unshadowed, "OSError", ("pathlib", "pathlib", "pathlib._abc"), OBJECT(PyExc_OSError)) \
  X(abc_value_error, unshadowed, "ValueError", ("pathlib", "pathlib", "pathlib._abc"), OBJECT(PyExc_ValueError)) \
  X(posix_loaded, module, "posix", EVERY("sys.modules"), ANY) \
  X(os_stat, builtin, "stat", EVERY("os"), BOUND(posix_loaded, "stat")) \
  /* read_text() */ \
  X(path_read_text, function, "read_text", EVERY("pathlib.PosixPath"), ANY) \
  X(path_read_text_defaults, defaults, "__defaults__", \
    ("pathlib.PosixPath.read_text", "pathlib.PosixPath.read_text", ""), DEFAULTS("None, None")) \
  X(path_read_text_newline_defaults, defaults, "__defaults__", ("", "", "pathlib.PosixPath.read_text"), \
    DEFAULTS("None, None, None")) \
  X(path_base_read_text, function, "read_text", ("", "", "pathlib._abc.PathBase"), ANY) \
  X(path_base_read_text_defaults, defaults, "__defaults__", ("", "", "pathlib._abc.PathBase.read_text"), \
    DEFAULTS("None, None, None")) \
  X(path_open, function, "open", EVERY("pathlib.PosixPath"), ANY) \
  X(path_open_defaults, defaults, "__defaults__", EVERY("pathlib.PosixPath.open"), \
    DEFAULTS("'r', -1, None, None, None")) \
  X(io_loaded, module, "_io", EVERY("sys.modules"), ANY) \
  X(io_open, builtin, "open", EVERY("io"), BOUND(io_loaded, "open")) \
  X(io_text_encoding, builtin, "text_encoding", EVERY("io"), BOUND(io_loaded, "text_encoding")) \
  /* write_text() and replace() */ \
  X(path_write_text, function, "write_text", EVERY("pathlib.PosixPath"), ANY) \
  X(path_write_text_defaults, defaults, "__defaults__", EVERY("pathlib.PosixPath.write_text"), \
    DEFAULTS("None, None, None")) \
  X(path_base_write_text, function, "write_text", ("", "", "pathlib._abc.PathBase"), ANY) \
  X(path_base_write_text_defaults, defaults, "__defaults__", ("", "", "pathlib._abc.PathBase.write_text"), \
    DEFAULTS("None, None, None")) \
  X(path_replace, function, "replace", EVERY("pathlib.PosixPath"), ANY) \
  X(os_replace, builtin, "replace", EVERY("os"), BOUND(posix_loaded, "replace")) \
  X(write_isinstance, unshadowed, "isinstance", ("", "", "pathlib._abc"), BOUND(builtins_loaded, "isinstance")) \
  X(write_str, unshadowed, "str", ("", "", "pathlib._abc"), TYPE(PyUnicode_Type)) \
  /* directory / name: 3.11 parses the name with the flavour; 3.12 and 3.13 keep the segments */ \
  X(path_truediv, function, "__truediv__", EVERY("pathlib.PosixPath"), ANY) \
  X(path_make_child, function, "_make_child", ("pathlib.PosixPath", "", ""), ANY) \
  X(path_parse_args, function, "_parse_args", ("pathlib.PosixPath", "", ""), ANY) \
  X(path_from_parsed_parts, function, "_from_parsed_parts", ("pathlib.PosixPath", "", ""), ANY) \
  X(path_flavour, value, "_flavour", ("pathlib.PosixPath", "pathlib.PosixPath", ""), ANY) \
  X(path_parser, value, "parser", ("", "", "pathlib.PosixPath"), ANY) \
  X(posix_flavour, class, "_PosixFlavour", ("pathlib", "", ""), ANY) \
  X(posix_flavour_getattribute, slot, "__getattribute__", ("pathlib._PosixFlavour", "", ""), ANY) \
  X(posix_flavour_get, slot, "__get__", ("pathlib._PosixFlavour", "", ""), ANY) \
  X(flavour_parse_parts, function, "parse_parts", ("pathlib.PosixPath._flavour", "", ""), ANY) \
  X(flavour_join_parsed_parts, function, "join_parsed_parts", ("pathlib.PosixPath._flavour", "", ""), ANY) \
  X(flavour_splitroot, function, "splitroot", ("pathlib.PosixPath._flavour", "", ""), ANY) \
  X(flavour_splitroot_defaults, defaults, "__defaults__", ("pathlib._PosixFlavour.splitroot", "", ""), \
    DEFAULTS("'/'")) \
  X(flavour_sep, value, "sep", ("pathlib.PosixPath._flavour", "", ""), TEXT("/")) \
  X(flavour_altsep, value, "altsep", ("pathlib.PosixPath._flavour", "", ""), TEXT("")) \
  X(flavour_is_supported, value, "is_supported", ("pathlib.PosixPath._flavour", "", ""), OBJECT(Py_True)) \
  X(path_joinpath, function, "joinpath", ("", "pathlib.PosixPath", ""), ANY) \
  X(path_with_segments, function, "with_segments", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(path_new, function, "__new__", EVERY("pathlib.PosixPath"), ANY) \
  X(path_init, function, "__init__", ("", "pathlib.Path", "pathlib.Path"), ANY) \
  X(pure_path_init, function, "__init__", ("", "pathlib.PurePath", "pathlib.PurePath"), ANY) \
  X(local_type, unshadowed, "type", ("", "pathlib", "pathlib._local"), TYPE(PyType_Type)) \
  X(local_object, unshadowed, "object", ("pathlib", "pathlib", "pathlib._local"), TYPE(PyBaseObject_Type)) \
  X(local_str, unshadowed, "str", ("pathlib", "pathlib", "pathlib._local"), TYPE(PyUnicode_Type)) \
  X(local_super, unshadowed, "super", ("", "pathlib", "pathlib._local"), TYPE(PySuper_Type)) \
  X(local_isinstance, unshadowed, "isinstance", ("pathlib", "pathlib", "pathlib._local"), \
    BOUND(builtins_loaded, "isinstance")) \
  X(local_type_error, unshadowed, "TypeError", ("", "pathlib", "pathlib._local"), OBJECT(PyExc_TypeError)) \
  X(local_len, unshadowed, "len", ("pathlib", "pathlib", "pathlib._local"), BOUND(builtins_loaded, "len")) \
  X(pathlib_reversed, unshadowed, "reversed", ("pathlib", "", ""), TYPE(PyReversed_Type)) \
  X(abc_type, unshadowed, "type", ("", "", "pathlib._abc"), TYPE(PyType_Type)) \
  X(sys_loaded, module, "sys", EVERY("sys.modules"), ANY) \
  X(sys_intern, builtin, "intern", EVERY("sys"), BOUND(sys_loaded, "intern")) \
  X(os_fspath, builtin, "fspath", EVERY("os"), BOUND(posix_loaded, "fspath")) \
  /* the parts and the str a path keeps */ \
  X(path_drv, member, "_drv", EVERY("pathlib.PosixPath"), ANY) \
  X(path_root, member, "_root", EVERY("pathlib.PosixPath"), ANY) \
  X(path_parts, member, "_parts", ("pathlib.PosixPath", "", ""), ANY) \
  X(path_raw_paths, member, "_raw_paths", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(path_tail_cached, member, "_tail_cached", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(path_str_cached, member, "_str", EVERY("pathlib.PosixPath"), ANY) \
  /* str() of a path (3.11): its parts joined with the flavour's join */ \
  X(flavour_join, value, "join", ("pathlib.PosixPath._flavour", "", ""), PREDICATE(is_separator_join)) \
  X(pathlib_attribute_error, unshadowed, "AttributeError", ("pathlib", "", ""), OBJECT(PyExc_AttributeError)) \
  /* str() of a path not parsed yet (3.12 on) */ \
  X(path_load_parts, function, "_load_parts", ("", "pathlib.PosixPath", ""), ANY) \
  X(path_raw_path, property, "_raw_path", ("", "", "pathlib.PosixPath"), ANY) \
  X(path_drive_property, property, "drive", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(path_root_property, property, "root", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(path_tail_property, property, "_tail", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(path_parse_path, function, "_parse_path", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(path_format_parsed_parts, function, "_format_parsed_parts", EVERY("pathlib.PosixPath"), ANY) \
  X(posixpath_loaded, module, "posixpath", ("", "sys.modules", "sys.modules"), ANY) \
  X(posixpath_file, value, "__file__", ("", "posixpath", "posixpath"), ANY) \
  X(posixpath_name, value, "__name__", ("", "posixpath", "posixpath"), ANY) \
  X(posixpath_os, module, "os", ("", "posixpath", "posixpath"), ANY) \
  X(posixpath_sep, value, "sep", ("", "posixpath", "posixpath"), TEXT("/")) \
  X(posixpath_altsep, value, "altsep", ("", "posixpath", "posixpath"), OBJECT(Py_None)) \
  X(posixpath_join, function, "join", ("", "posixpath", "posixpath"), ANY) \
  X(posixpath_get_sep, function, "_get_sep", ("", "posixpath", "posixpath"), ANY) \
  X(posixpath_splitdrive, function, "splitdrive", ("", "posixpath", "posixpath"), ANY) \
  X(posixpath_splitroot, function, "splitroot", ("", "posixpath", ""), ANY) \
  X(posixpath_native_splitroot, builtin, "splitroot", ("", "", "posixpath"), \
    BOUND(posix_loaded, "_path_splitroot_ex")) \
  X(posixpath_isinstance, unshadowed, "isinstance", ("", "posixpath", "posixpath"), \
    BOUND(builtins_loaded, "isinstance")) \
  X(posixpath_bytes, unshadowed, "bytes", ("", "posixpath", "posixpath"), TYPE(PyBytes_Type)) \
  X(posixpath_map, unshadowed, "map", ("", "posixpath", "posixpath"), TYPE(PyMap_Type)) \
  /* resolve(): the path's own method, os.path.realpath and what it calls, then the path made */ \
  X(path_resolve, function, "resolve", EVERY("pathlib.PosixPath"), ANY) \
  X(path_resolve_defaults, defaults, "__defaults__", EVERY("pathlib.PosixPath.resolve"), DEFAULTS("False")) \
  X(path_from_parts, function, "_from_parts", ("pathlib.PosixPath", "", ""), ANY) \
  X(os_path, module, "path", EVERY("os"), ANY) \
  X(realpath, function, "realpath", EVERY("posixpath"), ANY) \
  X(realpath_join_real_path, function, "_joinrealpath", ("posixpath", "posixpath", ""), ANY) \
  X(realpath_abspath, function, "abspath", ("posixpath", "posixpath", ""), ANY) \
  X(realpath_isabs, function, "isabs", ("posixpath", "posixpath", ""), ANY) \
  X(realpath_split, function, "split", ("posixpath", "posixpath", ""), ANY) \
  X(realpath_join, function, "join", ("posixpath", "", ""), ANY) \
  X(realpath_get_sep, function, "_get_sep", ("posixpath", "", ""), ANY) \
  X(realpath_normpath, function, "normpath", ("posixpath", "posixpath", ""), ANY) \
  X(realpath_native_normpath, builtin, "_path_normpath", ("posixpath", "posixpath", ""), \
    BOUND(posix_loaded, "_path_normpath")) \
  X(realpath_os, module, "os", ("posixpath", "", ""), ANY) \
  X(realpath_isinstance, unshadowed, "isinstance", ("posixpath", "", ""), BOUND(builtins_loaded, "isinstance")) \
  X(realpath_bytes, unshadowed, "bytes", ("posixpath", "", ""), TYPE(PyBytes_Type)) \
  X(realpath_map, unshadowed, "map", ("posixpath", "", ""), TYPE(PyMap_Type)) \
  X(os_lstat, builtin, "lstat", EVERY("os"), BOUND(posix_loaded, "lstat")) \
  X(os_readlink, builtin, "readlink", EVERY("os"), BOUND(posix_loaded, "readlink")) \
  X(os_getcwd, builtin, "getcwd", EVERY("os"), BOUND(posix_loaded, "getcwd")) \
  X(realpath_stat, module, "stat", EVERY("posixpath"), ANY) \
  X(stat_accelerator_loaded, module, "_stat", EVERY("sys.modules"), ANY) \
  X(stat_is_link, builtin, "S_ISLNK", EVERY("stat"), BOUND(stat_accelerator_loaded, "S_ISLNK")) \
  X(resolve_loop_errno, value, "ELOOP", ("pathlib", "pathlib", ""), ANY) \
  X(resolve_loop_winerror, value, "_WINERROR_CANT_RESOLVE_FILENAME", ("pathlib", "pathlib", ""), ANY) \
  X(resolve_runtime_error, unshadowed, "RuntimeError", ("pathlib", "pathlib", ""), ANY) \
  /* root in path.parents: the parents' sequence, its iteration, and the comparison of paths */ \
  X(path_parents, property, "parents", EVERY("pathlib.PosixPath"), ANY) \
  X(parents_class, class, "_PathParents", ("pathlib", "pathlib", "pathlib._local"), ANY) \
  X(parents_new, slot, "__new__", ("pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents"), ANY) \
  X(parents_getattribute, slot, "__getattribute__", \
    ("pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents"), ANY) \
  X(parents_setattr, slot, "__setattr__", \
    ("pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents"), ANY) \
  X(parents_init, function, "__init__", \
    ("pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents"), ANY) \
  X(parents_length, function, "__len__", \
    ("pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents"), ANY) \
  X(parents_item, function, "__getitem__", \
    ("pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents"), ANY) \
  X(parents_drv, member, "_drv", ("pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents"), ANY) \
  X(parents_root, member, "_root", ("pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents"), \
    ANY) \
  X(parents_parts, member, "_parts", ("pathlib._PathParents", "", ""), ANY) \
  X(parents_path_class, member, "_pathcls", ("pathlib._PathParents", "", ""), ANY) \
  X(parents_tail, member, "_tail", ("", "pathlib._PathParents", "pathlib._local._PathParents"), ANY) \
  X(parents_path, member, "_path", ("", "pathlib._PathParents", "pathlib._local._PathParents"), ANY) \
  X(collections_abc_loaded, module, "_collections_abc", EVERY("sys.modules"), ANY) \
  X(sequence_contains, function, "__contains__", EVERY("_collections_abc.Sequence"), ANY) \
  X(sequence_iter, function, "__iter__", EVERY("_collections_abc.Sequence"), ANY) \
  X(sequence_index_error, unshadowed, "IndexError", EVERY("_collections_abc"), OBJECT(PyExc_IndexError)) \
  X(parents_index_error, unshadowed, "IndexError", ("pathlib", "pathlib", "pathlib._local"), OBJECT(PyExc_IndexError)) \
  X(parents_slice, unshadowed, "slice", ("pathlib", "pathlib", "pathlib._local"), TYPE(PySlice_Type)) \
  X(parents_type, unshadowed, "type", ("pathlib", "", ""), TYPE(PyType_Type)) \
  X(parents_pure_path, class, "PurePath", ("pathlib", "", ""), ANY) \
  X(path_eq, function, "__eq__", EVERY("pathlib.PosixPath"), ANY) \
  X(path_cparts, property, "_cparts", ("pathlib.PosixPath", "", ""), ANY) \
  X(path_cached_cparts, member, "_cached_cparts", ("pathlib.PosixPath", "", ""), ANY) \
  X(flavour_casefold_parts, function, "casefold_parts", ("pathlib.PosixPath._flavour", "", ""), ANY) \
  X(path_str_normcase, property, "_str_normcase", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(path_str_normcase_cached, member, "_str_normcase_cached", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(parents_from_parsed_parts, function, "_from_parsed_parts", ("", "pathlib.PosixPath", "pathlib.PosixPath"), ANY) \
  X(path_from_parsed_string, function, "_from_parsed_string", ("", "", "pathlib.PosixPath"), ANY) \
  X(parents_posixpath, module, "posixpath", ("", "", "pathlib._local"), ANY) \
  X(case_sensitivity, function, "_is_case_sensitive", ("", "pathlib", ""), ANY) \
  X(functools_native_loaded, module, "_functools", ("", "sys.modules", ""), ANY) \
  X(cache_wrapper, class, "_lru_cache_wrapper", ("", "_functools", ""), ANY) \
  X(case_sensitivity_code, function, "__wrapped__", ("", "pathlib._is_case_sensitive", ""), ANY) \
  X(posixpath_normcase, function, "normcase", ("", "posixpath", ""), ANY)
// clang-format on
