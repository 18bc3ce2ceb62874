// Every host object host recognition checks before a fast path stands in for the standard
// library's code: one row per object, naming it as Python code reaches it on each supported
// interpreter. The rows give the host units the names they look up (interned with the module's
// names, see names.hpp) and the tests the list of objects to patch (tests/test_host_checks.py
// reads the rows below), so the two cannot drift apart: a host unit looks up no internal name
// that is not a row here.
// Part of host recognition; included by names.hpp and the host units only.
//
// X(id, kind, name, on 3.11, on 3.12, on 3.13): the object is `name` in the owner (a module, a
// class, an object, a dict; the owner as a Python expression), "" where that interpreter's
// recognition does not check it. The kinds:
//   module      a loaded module (`sys.modules[name]`) or a module a library module names
//   class       an exact class, the library's own
//   function    a plain function of the library's code (its code object, file and globals)
//   defaults    a function's `__defaults__` or `__kwdefaults__`, the standard ones
//   builtin     a builtin function of the interpreter's own C module
//   value       an exact value: a text, a number, a table, a flag, an object of a given type
//   slot        a type slot: plain attribute access, `object.__new__`
//   member      a `__slots__` member of a path, read and written as pathlib does
//   property    a property whose getter is the library's code
//   unshadowed  a builtin the library's module uses, the interpreter's own and not shadowed there
#pragma once

// clang-format off
#define MARKS_HOST_CHECKS(X) \
  /* json: the module, dumps and loads */ \
  X(json_loaded, module, "json", "sys.modules", "sys.modules", "sys.modules") \
  X(json_file, value, "__file__", "json", "json", "json") \
  X(json_dumps, function, "dumps", "json", "json", "json") \
  X(json_dumps_defaults, defaults, "__kwdefaults__", "json.dumps", "json.dumps", "json.dumps") \
  X(json_loads, function, "loads", "json", "json", "json") \
  X(json_loads_defaults, defaults, "__kwdefaults__", "json.loads", "json.loads", "json.loads") \
  X(json_accelerator_loaded, module, "_json", "sys.modules", "sys.modules", "sys.modules") \
  X(builtins_loaded, module, "builtins", "sys.modules", "sys.modules", "sys.modules") \
  /* json's encoder */ \
  X(json_encoder_loaded, module, "json.encoder", "sys.modules", "sys.modules", "sys.modules") \
  X(json_encoder_file, value, "__file__", "json.encoder", "json.encoder", "json.encoder") \
  X(json_encoder_class, class, "JSONEncoder", "json", "json", "json") \
  X(json_encoder_own_class, class, "JSONEncoder", "json.encoder", "json.encoder", "json.encoder") \
  X(json_encoder_init, function, "__init__", "json.JSONEncoder", "json.JSONEncoder", "json.JSONEncoder") \
  X(json_encoder_encode, function, "encode", "json.JSONEncoder", "json.JSONEncoder", "json.JSONEncoder") \
  X(json_encoder_iterencode, function, "iterencode", "json.JSONEncoder", "json.JSONEncoder", "json.JSONEncoder") \
  X(json_key_separator, value, "key_separator", "json.JSONEncoder", "json.JSONEncoder", "json.JSONEncoder") \
  X(json_item_separator, value, "item_separator", "json.JSONEncoder", "json.JSONEncoder", "json.JSONEncoder") \
  X(json_c_make_encoder, value, "c_make_encoder", "", "", "json.encoder") \
  X(json_native_make_encoder, class, "make_encoder", "", "", "_json") \
  X(json_make_iterencode, function, "_make_iterencode", "json.encoder", "json.encoder", "json.encoder") \
  X(json_make_iterencode_defaults, defaults, "__defaults__", "json.encoder._make_iterencode", \
    "json.encoder._make_iterencode", "json.encoder._make_iterencode") \
  X(json_infinity, value, "INFINITY", "json.encoder", "json.encoder", "json.encoder") \
  X(json_encode_basestring, builtin, "encode_basestring", "json.encoder", "json.encoder", "json.encoder") \
  X(json_native_encode_basestring, builtin, "encode_basestring", "_json", "_json", "_json") \
  X(json_escape, value, "ESCAPE", "json.encoder", "json.encoder", "json.encoder") \
  X(json_escape_table, value, "ESCAPE_DCT", "json.encoder", "json.encoder", "json.encoder") \
  /* json's decoder and its scanner */ \
  X(json_decoder_loaded, module, "json.decoder", "sys.modules", "sys.modules", "sys.modules") \
  X(json_decoder_file, value, "__file__", "json.decoder", "json.decoder", "json.decoder") \
  X(json_decoder_class, class, "JSONDecoder", "json", "json", "json") \
  X(json_decoder_own_class, class, "JSONDecoder", "json.decoder", "json.decoder", "json.decoder") \
  X(json_decoder_decode, function, "decode", "json.JSONDecoder", "json.JSONDecoder", "json.JSONDecoder") \
  X(json_decoder_raw_decode, function, "raw_decode", "json.JSONDecoder", "json.JSONDecoder", "json.JSONDecoder") \
  X(json_decoder_decode_defaults, defaults, "__defaults__", "json.JSONDecoder.decode", "json.JSONDecoder.decode", \
    "json.JSONDecoder.decode") \
  X(json_default_decoder, value, "_default_decoder", "json", "json", "json") \
  X(json_scanner_type, class, "make_scanner", "_json", "_json", "_json") \
  X(json_scanner, value, "scan_once", "json._default_decoder", "json._default_decoder", "json._default_decoder") \
  X(json_scanner_strict, value, "strict", "json._default_decoder.scan_once", "json._default_decoder.scan_once", \
    "json._default_decoder.scan_once") \
  X(json_scanner_parse_float, value, "parse_float", "json._default_decoder.scan_once", \
    "json._default_decoder.scan_once", "json._default_decoder.scan_once") \
  X(json_scanner_parse_int, value, "parse_int", "json._default_decoder.scan_once", \
    "json._default_decoder.scan_once", "json._default_decoder.scan_once") \
  X(json_scanner_object_hook, value, "object_hook", "json._default_decoder.scan_once", \
    "json._default_decoder.scan_once", "json._default_decoder.scan_once") \
  X(json_scanner_pairs_hook, value, "object_pairs_hook", "json._default_decoder.scan_once", \
    "json._default_decoder.scan_once", "json._default_decoder.scan_once") \
  X(json_scanner_parse_constant, value, "parse_constant", "json._default_decoder.scan_once", \
    "json._default_decoder.scan_once", "json._default_decoder.scan_once") \
  X(json_constant_nan, value, "NaN", "json.decoder._CONSTANTS", "json.decoder._CONSTANTS", "json.decoder._CONSTANTS") \
  X(json_constant_infinity, value, "Infinity", "json.decoder._CONSTANTS", "json.decoder._CONSTANTS", \
    "json.decoder._CONSTANTS") \
  X(json_constant_negative_infinity, value, "-Infinity", "json.decoder._CONSTANTS", "json.decoder._CONSTANTS", \
    "json.decoder._CONSTANTS") \
  /* the codec registry's UTF-8 that io's text files decode and encode with */ \
  X(codecs_accelerator_loaded, module, "_codecs", "sys.modules", "sys.modules", "sys.modules") \
  X(codec_lookup, builtin, "lookup", "_codecs", "_codecs", "_codecs") \
  X(utf8_is_text_encoding, value, "_is_text_encoding", "codecs.lookup('utf-8')", "codecs.lookup('utf-8')", \
    "codecs.lookup('utf-8')") \
  X(utf8_decoder, class, "incrementaldecoder", "codecs.lookup('utf-8')", "codecs.lookup('utf-8')", \
    "codecs.lookup('utf-8')") \
  X(utf8_decoder_new, slot, "__new__", "codecs.lookup('utf-8').incrementaldecoder", \
    "codecs.lookup('utf-8').incrementaldecoder", "codecs.lookup('utf-8').incrementaldecoder") \
  X(utf8_decoder_getattribute, slot, "__getattribute__", "codecs.lookup('utf-8').incrementaldecoder", \
    "codecs.lookup('utf-8').incrementaldecoder", "codecs.lookup('utf-8').incrementaldecoder") \
  X(utf8_decoder_setattr, slot, "__setattr__", "codecs.lookup('utf-8').incrementaldecoder", \
    "codecs.lookup('utf-8').incrementaldecoder", "codecs.lookup('utf-8').incrementaldecoder") \
  X(utf8_decoder_init, function, "__init__", "codecs.lookup('utf-8').incrementaldecoder", \
    "codecs.lookup('utf-8').incrementaldecoder", "codecs.lookup('utf-8').incrementaldecoder") \
  X(utf8_decoder_decode, function, "decode", "codecs.lookup('utf-8').incrementaldecoder", \
    "codecs.lookup('utf-8').incrementaldecoder", "codecs.lookup('utf-8').incrementaldecoder") \
  X(utf8_decoder_buffer_decode, builtin, "_buffer_decode", "codecs.lookup('utf-8').incrementaldecoder", \
    "codecs.lookup('utf-8').incrementaldecoder", "codecs.lookup('utf-8').incrementaldecoder") \
  X(codecs_loaded, module, "codecs", "sys.modules", "sys.modules", "sys.modules") \
  X(codecs_base_decoder, class, "IncrementalDecoder", "codecs", "codecs", "codecs") \
  X(codecs_base_decoder_init, function, "__init__", "codecs.IncrementalDecoder", "codecs.IncrementalDecoder", \
    "codecs.IncrementalDecoder") \
  X(codecs_info_class, class, "CodecInfo", "codecs", "codecs", "codecs") \
  X(utf8_name, value, "name", "codecs.lookup('utf-8')", "codecs.lookup('utf-8')", "codecs.lookup('utf-8')") \
  X(utf8_encoder, class, "incrementalencoder", "codecs.lookup('utf-8')", "codecs.lookup('utf-8')", \
    "codecs.lookup('utf-8')") \
  X(utf8_encoder_new, slot, "__new__", "codecs.lookup('utf-8').incrementalencoder", \
    "codecs.lookup('utf-8').incrementalencoder", "codecs.lookup('utf-8').incrementalencoder") \
  X(utf8_encoder_getattribute, slot, "__getattribute__", "codecs.lookup('utf-8').incrementalencoder", \
    "codecs.lookup('utf-8').incrementalencoder", "codecs.lookup('utf-8').incrementalencoder") \
  X(utf8_encoder_setattr, slot, "__setattr__", "codecs.lookup('utf-8').incrementalencoder", \
    "codecs.lookup('utf-8').incrementalencoder", "codecs.lookup('utf-8').incrementalencoder") \
  X(utf8_encoder_init, function, "__init__", "codecs.lookup('utf-8').incrementalencoder", \
    "codecs.lookup('utf-8').incrementalencoder", "codecs.lookup('utf-8').incrementalencoder") \
  /* pathlib's modules and the path type */ \
  X(pathlib_loaded, module, "pathlib", "sys.modules", "sys.modules", "sys.modules") \
  X(pathlib_local_loaded, module, "pathlib._local", "", "", "sys.modules") \
  X(pathlib_abc_loaded, module, "pathlib._abc", "", "", "sys.modules") \
  X(pathlib_file, value, "__file__", "pathlib", "pathlib", "pathlib") \
  X(pathlib_local_file, value, "__file__", "", "", "pathlib._local") \
  X(pathlib_abc_file, value, "__file__", "", "", "pathlib._abc") \
  X(posix_path, class, "PosixPath", "pathlib", "pathlib", "pathlib") \
  X(posix_path_getattribute, slot, "__getattribute__", "pathlib.PosixPath", "pathlib.PosixPath", \
    "pathlib.PosixPath") \
  X(posix_path_setattr, slot, "__setattr__", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(local_path, class, "Path", "pathlib", "pathlib", "pathlib._local") \
  X(local_posix_path, class, "PosixPath", "", "", "pathlib._local") \
  X(local_pure_path, class, "PurePath", "pathlib", "pathlib", "pathlib._local") \
  X(local_path_base, class, "PathBase", "", "", "pathlib._local") \
  X(abc_path_base, class, "PathBase", "", "", "pathlib._abc") \
  X(pathlib_os, module, "os", "pathlib", "pathlib", "pathlib._local") \
  X(pathlib_io, module, "io", "pathlib", "pathlib", "pathlib._local") \
  X(pathlib_sys, module, "sys", "pathlib", "pathlib", "pathlib._local") \
  X(pathlib_ntpath, module, "ntpath", "", "pathlib", "pathlib._local") \
  /* exists(): stat and the errors it passes over */ \
  X(path_exists, function, "exists", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_exists_follow_symlinks, defaults, "follow_symlinks", "", "pathlib.PosixPath.exists.__kwdefaults__", \
    "pathlib.PosixPath.exists.__kwdefaults__") \
  X(path_stat, function, "stat", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_stat_follow_symlinks, defaults, "follow_symlinks", "pathlib.PosixPath.stat.__kwdefaults__", \
    "pathlib.PosixPath.stat.__kwdefaults__", "pathlib.PosixPath.stat.__kwdefaults__") \
  X(path_fspath, function, "__fspath__", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_str, function, "__str__", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(ignore_error, function, "_ignore_error", "pathlib", "pathlib", "pathlib._abc") \
  X(ignored_errnos, value, "_IGNORED_ERRNOS", "pathlib", "pathlib", "pathlib._abc") \
  X(ignored_winerrors, value, "_IGNORED_WINERRORS", "pathlib", "pathlib", "pathlib._abc") \
  X(abc_getattr, unshadowed, "getattr", "pathlib", "pathlib", "pathlib._abc") \
  X(abc_os_error, unshadowed, "OSError", "pathlib", "pathlib", "pathlib._abc") \
  X(abc_value_error, unshadowed, "ValueError", "pathlib", "pathlib", "pathlib._abc") \
  X(posix_loaded, module, "posix", "sys.modules", "sys.modules", "sys.modules") \
  X(os_stat, builtin, "stat", "os", "os", "os") \
  /* read_text() */ \
  X(path_read_text, function, "read_text", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_read_text_defaults, defaults, "__defaults__", "pathlib.PosixPath.read_text", "pathlib.PosixPath.read_text", \
    "pathlib.PosixPath.read_text") \
  X(path_base_read_text, function, "read_text", "", "", "pathlib._abc.PathBase") \
  X(path_base_read_text_defaults, defaults, "__defaults__", "", "", "pathlib._abc.PathBase.read_text") \
  X(path_open, function, "open", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_open_defaults, defaults, "__defaults__", "pathlib.PosixPath.open", "pathlib.PosixPath.open", \
    "pathlib.PosixPath.open") \
  X(io_loaded, module, "_io", "sys.modules", "sys.modules", "sys.modules") \
  X(io_open, builtin, "open", "io", "io", "io") \
  X(io_text_encoding, builtin, "text_encoding", "io", "io", "io") \
  /* write_text() and replace() */ \
  X(path_write_text, function, "write_text", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_write_text_defaults, defaults, "__defaults__", "pathlib.PosixPath.write_text", \
    "pathlib.PosixPath.write_text", "pathlib.PosixPath.write_text") \
  X(path_base_write_text, function, "write_text", "", "", "pathlib._abc.PathBase") \
  X(path_base_write_text_defaults, defaults, "__defaults__", "", "", "pathlib._abc.PathBase.write_text") \
  X(path_replace, function, "replace", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(os_replace, builtin, "replace", "os", "os", "os") \
  X(write_isinstance, unshadowed, "isinstance", "", "", "pathlib._abc") \
  X(write_str, unshadowed, "str", "", "", "pathlib._abc") \
  /* directory / name: 3.11 parses the name with the flavour; 3.12 and 3.13 keep the segments */ \
  X(path_truediv, function, "__truediv__", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_make_child, function, "_make_child", "pathlib.PosixPath", "", "") \
  X(path_parse_args, function, "_parse_args", "pathlib.PosixPath", "", "") \
  X(path_from_parsed_parts, function, "_from_parsed_parts", "pathlib.PosixPath", "", "") \
  X(path_flavour, value, "_flavour", "pathlib.PosixPath", "pathlib.PosixPath", "") \
  X(path_parser, value, "parser", "", "", "pathlib.PosixPath") \
  X(posix_flavour, class, "_PosixFlavour", "pathlib", "", "") \
  X(posix_flavour_getattribute, slot, "__getattribute__", "pathlib._PosixFlavour", "", "") \
  X(flavour_parse_parts, function, "parse_parts", "pathlib.PosixPath._flavour", "", "") \
  X(flavour_join_parsed_parts, function, "join_parsed_parts", "pathlib.PosixPath._flavour", "", "") \
  X(flavour_splitroot, function, "splitroot", "pathlib.PosixPath._flavour", "", "") \
  X(flavour_splitroot_defaults, defaults, "__defaults__", "pathlib._PosixFlavour.splitroot", "", "") \
  X(flavour_sep, value, "sep", "pathlib.PosixPath._flavour", "", "") \
  X(flavour_altsep, value, "altsep", "pathlib.PosixPath._flavour", "", "") \
  X(flavour_is_supported, value, "is_supported", "pathlib.PosixPath._flavour", "", "") \
  X(path_joinpath, function, "joinpath", "", "pathlib.PosixPath", "") \
  X(path_with_segments, function, "with_segments", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_new, function, "__new__", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_init, function, "__init__", "", "pathlib.Path", "pathlib.Path") \
  X(pure_path_init, function, "__init__", "", "pathlib.PurePath", "pathlib.PurePath") \
  X(local_type, unshadowed, "type", "", "pathlib", "pathlib._local") \
  X(local_object, unshadowed, "object", "pathlib", "pathlib", "pathlib._local") \
  X(local_str, unshadowed, "str", "pathlib", "pathlib", "pathlib._local") \
  X(local_super, unshadowed, "super", "", "pathlib", "pathlib._local") \
  X(local_isinstance, unshadowed, "isinstance", "pathlib", "pathlib", "pathlib._local") \
  X(local_type_error, unshadowed, "TypeError", "", "pathlib", "pathlib._local") \
  X(local_len, unshadowed, "len", "pathlib", "pathlib", "pathlib._local")\
  X(pathlib_reversed, unshadowed, "reversed", "pathlib", "", "") \
  X(abc_type, unshadowed, "type", "", "", "pathlib._abc") \
  X(sys_loaded, module, "sys", "sys.modules", "sys.modules", "sys.modules") \
  X(sys_intern, builtin, "intern", "sys", "sys", "sys") \
  X(os_fspath, builtin, "fspath", "os", "os", "os") \
  /* the parts and the str a path keeps */ \
  X(path_drv, member, "_drv", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_root, member, "_root", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_parts, member, "_parts", "pathlib.PosixPath", "", "") \
  X(path_raw_paths, member, "_raw_paths", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_tail_cached, member, "_tail_cached", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_str_cached, member, "_str", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  /* str() of a path (3.11): its parts joined with the flavour's join */ \
  X(flavour_join, value, "join", "pathlib.PosixPath._flavour", "", "") \
  X(pathlib_attribute_error, unshadowed, "AttributeError", "pathlib", "", "") \
  /* str() of a path not parsed yet (3.12 on) */ \
  X(path_load_parts, function, "_load_parts", "", "pathlib.PosixPath", "") \
  X(path_raw_path, property, "_raw_path", "", "", "pathlib.PosixPath") \
  X(path_drive_property, property, "drive", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_root_property, property, "root", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_tail_property, property, "_tail", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_parse_path, function, "_parse_path", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_format_parsed_parts, function, "_format_parsed_parts", "pathlib.PosixPath", "pathlib.PosixPath", \
    "pathlib.PosixPath") \
  X(posixpath_loaded, module, "posixpath", "", "sys.modules", "sys.modules") \
  X(posixpath_file, value, "__file__", "", "posixpath", "posixpath") \
  X(posixpath_name, value, "__name__", "", "posixpath", "posixpath") \
  X(posixpath_os, module, "os", "", "posixpath", "posixpath") \
  X(posixpath_sep, value, "sep", "", "posixpath", "posixpath") \
  X(posixpath_altsep, value, "altsep", "", "posixpath", "posixpath") \
  X(posixpath_join, function, "join", "", "posixpath", "posixpath") \
  X(posixpath_get_sep, function, "_get_sep", "", "posixpath", "posixpath") \
  X(posixpath_splitdrive, function, "splitdrive", "", "posixpath", "posixpath") \
  X(posixpath_splitroot, function, "splitroot", "", "posixpath", "") \
  X(posixpath_native_splitroot, builtin, "splitroot", "", "", "posixpath") \
  X(posixpath_isinstance, unshadowed, "isinstance", "", "posixpath", "posixpath") \
  X(posixpath_bytes, unshadowed, "bytes", "", "posixpath", "posixpath") \
  X(posixpath_map, unshadowed, "map", "", "posixpath", "posixpath") \
  /* resolve(): the path's own method, os.path.realpath and what it calls, then the path made */ \
  X(path_resolve, function, "resolve", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_from_parts, function, "_from_parts", "pathlib.PosixPath", "", "") \
  X(os_path, module, "path", "os", "os", "os") \
  X(realpath, function, "realpath", "posixpath", "posixpath", "posixpath") \
  X(realpath_join_real_path, function, "_joinrealpath", "posixpath", "posixpath", "") \
  X(realpath_abspath, function, "abspath", "posixpath", "posixpath", "") \
  X(realpath_isabs, function, "isabs", "posixpath", "posixpath", "") \
  X(realpath_split, function, "split", "posixpath", "posixpath", "") \
  X(realpath_join, function, "join", "posixpath", "", "") \
  X(realpath_get_sep, function, "_get_sep", "posixpath", "", "") \
  X(realpath_normpath, function, "normpath", "posixpath", "posixpath", "") \
  X(realpath_native_normpath, builtin, "_path_normpath", "posixpath", "posixpath", "") \
  X(realpath_os, module, "os", "posixpath", "", "") \
  X(realpath_isinstance, unshadowed, "isinstance", "posixpath", "", "") \
  X(realpath_bytes, unshadowed, "bytes", "posixpath", "", "") \
  X(realpath_map, unshadowed, "map", "posixpath", "", "") \
  X(os_lstat, builtin, "lstat", "os", "os", "os") \
  X(os_readlink, builtin, "readlink", "os", "os", "os") \
  X(os_getcwd, builtin, "getcwd", "os", "os", "os") \
  X(realpath_stat, module, "stat", "posixpath", "posixpath", "posixpath") \
  X(stat_accelerator_loaded, module, "_stat", "sys.modules", "sys.modules", "sys.modules") \
  X(stat_is_link, builtin, "S_ISLNK", "stat", "stat", "stat") \
  X(resolve_loop_errno, value, "ELOOP", "pathlib", "pathlib", "") \
  X(resolve_loop_winerror, value, "_WINERROR_CANT_RESOLVE_FILENAME", "pathlib", "pathlib", "") \
  X(resolve_runtime_error, unshadowed, "RuntimeError", "pathlib", "pathlib", "") \
  /* root in path.parents: the parents' sequence, its iteration, and the comparison of paths */ \
  X(path_parents, property, "parents", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(parents_class, class, "_PathParents", "pathlib", "pathlib", "pathlib._local") \
  X(parents_init, function, "__init__", "pathlib._PathParents", "pathlib._PathParents", \
    "pathlib._local._PathParents") \
  X(parents_length, function, "__len__", "pathlib._PathParents", "pathlib._PathParents", \
    "pathlib._local._PathParents") \
  X(parents_item, function, "__getitem__", "pathlib._PathParents", "pathlib._PathParents", \
    "pathlib._local._PathParents") \
  X(parents_drv, member, "_drv", "pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents") \
  X(parents_root, member, "_root", "pathlib._PathParents", "pathlib._PathParents", "pathlib._local._PathParents") \
  X(parents_parts, member, "_parts", "pathlib._PathParents", "", "") \
  X(parents_path_class, member, "_pathcls", "pathlib._PathParents", "", "") \
  X(parents_tail, member, "_tail", "", "pathlib._PathParents", "pathlib._local._PathParents") \
  X(parents_path, member, "_path", "", "pathlib._PathParents", "pathlib._local._PathParents") \
  X(collections_abc_loaded, module, "_collections_abc", "sys.modules", "sys.modules", "sys.modules") \
  X(sequence_contains, function, "__contains__", "_collections_abc.Sequence", "_collections_abc.Sequence", \
    "_collections_abc.Sequence") \
  X(sequence_iter, function, "__iter__", "_collections_abc.Sequence", "_collections_abc.Sequence", \
    "_collections_abc.Sequence") \
  X(sequence_index_error, unshadowed, "IndexError", "_collections_abc", "_collections_abc", "_collections_abc") \
  X(parents_index_error, unshadowed, "IndexError", "pathlib", "pathlib", "pathlib._local") \
  X(parents_slice, unshadowed, "slice", "pathlib", "pathlib", "pathlib._local") \
  X(parents_type, unshadowed, "type", "pathlib", "", "") \
  X(parents_pure_path, class, "PurePath", "pathlib", "", "") \
  X(path_eq, function, "__eq__", "pathlib.PosixPath", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_cparts, property, "_cparts", "pathlib.PosixPath", "", "") \
  X(path_cached_cparts, member, "_cached_cparts", "pathlib.PosixPath", "", "") \
  X(flavour_casefold_parts, function, "casefold_parts", "pathlib.PosixPath._flavour", "", "") \
  X(path_str_normcase, property, "_str_normcase", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_str_normcase_cached, member, "_str_normcase_cached", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(parents_from_parsed_parts, function, "_from_parsed_parts", "", "pathlib.PosixPath", "pathlib.PosixPath") \
  X(path_from_parsed_string, function, "_from_parsed_string", "", "", "pathlib.PosixPath") \
  X(parents_posixpath, module, "posixpath", "", "", "pathlib._local") \
  X(case_sensitivity, function, "_is_case_sensitive", "", "pathlib", "") \
  X(functools_native_loaded, module, "_functools", "", "sys.modules", "") \
  X(cache_wrapper, class, "_lru_cache_wrapper", "", "_functools", "") \
  X(case_sensitivity_code, function, "__wrapped__", "", "pathlib._is_case_sensitive", "") \
  X(posixpath_normcase, function, "normcase", "", "posixpath", "")
// clang-format on
