// The module's own callable type: a plain function's surface over a C++ store operation.
// May use: the C API, the module state, the store's operation type.
#pragma once

#include <span>

#include "store/store.hpp"

namespace marks {

struct Parameter {
  const char *name;
  const char *annotation;
};

// Everything a module function publishes: the names, the signature with its annotation texts
// and keyword-only default, the docstring, and the operation behind it.
struct FunctionSpec {
  const char *name;
  const char *qualname;
  const char *doc;  // nullptr: no docstring
  std::span<const Parameter> positional;
  const Parameter *keyword_only;  // nullptr: none
  bool keyword_only_default;
  const char *returns;
  Operation operation;
};

// Creates the module's function type; exec stores it in the module state.
PyObject *new_function_type(PyObject *module);

// A new function of `module` (its namespace is where the function's names are looked up).
Ref new_function(PyObject *module, const FunctionSpec &spec);

}  // namespace marks
