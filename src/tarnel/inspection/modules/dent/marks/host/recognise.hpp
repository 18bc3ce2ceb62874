// The checks that recognise the standard library's own objects, shared by the host units: code
// objects, builtin functions, loaded modules, and the special-method lookup of the interpreter.
// Part of host recognition: only the host units include this.
// May use: the C API, including the private parts it names (`_PyType_Lookup`, code objects).
#pragma once

#include "ref.hpp"

namespace marks {

// Recognising the host's own library code without keeping any of its objects: these look at what
// the host holds right now, and report "no" rather than raise.

// Whether `function` is a plain function named `name` whose code comes from the file `file`.
bool is_function_of(PyObject *function, PyObject *file, const char *name);
// Whether `function` is a plain function named `name` defined in `module` (the globals it runs
// with are the module's namespace); for modules frozen into the interpreter, whose code names
// no file.
bool is_function_in(PyObject *function, PyObject *module, const char *name);
// `object.name`, or an empty Ref (no error set) when that fails.
Ref attribute(PyObject *object, const char *name);
Ref attribute(PyObject *object, PyObject *name);
// The module loaded as `name`, or an empty Ref.
Ref loaded_module(const char *name);
Ref loaded_module(PyObject *name);
// Whether `function` is the builtin function or method `name` bound to `self` (a module's
// functions are bound to the module).
bool is_builtin_function(PyObject *function, PyObject *self, const char *name);
// Whether `value` is an exact str holding `expected`.
inline bool is_text(PyObject *value, const char *expected) {
  return value != nullptr && PyUnicode_CheckExact(value) &&
         PyUnicode_CompareWithASCIIString(value, expected) == 0;
}
// Whether `function.__kwdefaults__` holds exactly the given keywords, each bound to that object.
bool has_keyword_defaults(PyObject *function,
                          std::initializer_list<std::pair<const char *, PyObject *>> expected);

}  // namespace marks
