// The module's own callable type: a plain function's surface over a C++ store operation.
// May use: the C API, the module state, the store's operation type.
#pragma once

#include <span>

#include "store/signatures.hpp"
#include "store/store.hpp"

namespace marks {

// Everything a module function publishes: the names, the docstring, the signature (with its
// annotation texts and keyword-only default) and the operation that reads its arguments by it.
struct FunctionSpec {
  const char *name;
  const char *qualname;
  const char *doc;  // nullptr: no docstring
  const Signature *signature;
  Operation operation;
};

// Creates the module's function type; exec stores it in the module state.
PyObject *new_function_type(PyObject *module);

// A new function of `module` (its namespace is where the function's names are looked up).
Ref new_function(PyObject *module, const FunctionSpec &spec);

}  // namespace marks
