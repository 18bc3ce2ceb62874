// The names of the standard library's internals that host recognition reads: the modules,
// functions, slots and attributes of pathlib, os, sys, io and the codecs whose code the fast paths
// stand in for. Interned with the module's other names (names.hpp); used only by the host units.
#pragma once

#define MARKS_HOST_NAMES(X)                    \
  X(exists, "exists")                          \
  X(stat, "stat")                              \
  X(fspath, "__fspath__")                      \
  X(str_method, "__str__")                     \
  X(pathlib, "pathlib")                        \
  X(posix_path, "PosixPath")                   \
  X(module_file, "__file__")                   \
  X(ignore_error, "_ignore_error")             \
  X(ignored_errnos, "_IGNORED_ERRNOS")         \
  X(ignored_winerrors, "_IGNORED_WINERRORS")   \
  X(follow_symlinks, "follow_symlinks")        \
  X(os, "os")                                  \
  X(posix, "posix")                            \
  X(flavour, "_flavour")                       \
  X(posix_flavour, "_PosixFlavour")            \
  X(parse_parts, "parse_parts")                \
  X(join_parsed_parts, "join_parsed_parts")    \
  X(splitroot, "splitroot")                    \
  X(flavour_sep, "sep")                        \
  X(flavour_altsep, "altsep")                  \
  X(sys, "sys")                                \
  X(intern, "intern")                          \
  X(fspath_function, "fspath")                 \
  X(truediv, "__truediv__")                    \
  X(make_child, "_make_child")                 \
  X(parse_args, "_parse_args")                 \
  X(from_parsed_parts, "_from_parsed_parts")   \
  X(wrapped_function, "__func__")              \
  X(drive_slot, "_drv")                        \
  X(root_slot, "_root")                        \
  X(parts_slot, "_parts")                      \
  X(raw_paths_slot, "_raw_paths")              \
  X(tail_slot, "_tail_cached")                 \
  X(text_slot, "_str")                         \
  X(io, "io")                                  \
  X(io_module, "_io")                          \
  X(text_encoding, "text_encoding")            \
  X(codecs, "codecs")                          \
  X(codecs_module, "_codecs")                  \
  X(incremental_decoder, "incrementaldecoder") \
  X(base_decoder, "IncrementalDecoder")        \
  X(buffer_decode, "_buffer_decode")           \
  X(decode, "decode")                          \
  X(init_method, "__init__")
