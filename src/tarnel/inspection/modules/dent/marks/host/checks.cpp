// The table of host/checks.hpp as the tests read it: the module `_host_checks` in this same
// library, whose `CHECKS` holds (owner, name, kind) for every host object the running
// interpreter's recognition checks. A module of its own, so that the marks module binds only
// the names it publishes.
#include "host/checks.hpp"

#include "host/versions.hpp"
#include "ref.hpp"

namespace marks {
namespace {

struct CheckRow {
  const char *kind;
  const char *name;
  const char *owners[3];  // on 3.11, 3.12 and 3.13; "" where it is not checked
};

constexpr CheckRow check_rows[] = {
#define MARKS_CHECK_ROW(identifier, kind, name, on_311, on_312, on_313) \
  {#kind, name, {on_311, on_312, on_313}},
    MARKS_HOST_CHECKS(MARKS_CHECK_ROW)
#undef MARKS_CHECK_ROW
};

Ref running_checks() {
  Ref rows = new_list();
  Interpreter running = running_interpreter();
  if (running != Interpreter::other) {
    for (const CheckRow &row : check_rows) {
      const char *owner = row.owners[static_cast<std::size_t>(running)];
      if (*owner != '\0') {
        append(rows.get(), Ref::steal(Py_BuildValue("(sss)", owner, row.name, row.kind)).get());
      }
    }
  }
  return Ref::steal(PyList_AsTuple(rows.get()));
}

int exec_checks(PyObject *module) {
  return at_boundary(-1, [&] {
    check(PyModule_AddObjectRef(module, "CHECKS", running_checks().get()));
    return 0;
  });
}

PyModuleDef_Slot check_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_checks)},
    {0, nullptr},
};

PyModuleDef checks_definition = {
    PyModuleDef_HEAD_INIT,
    "_host_checks",
    "The host objects the marks module checks before it stands in for their code.",
    0,
    nullptr,
    check_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace marks

PyMODINIT_FUNC PyInit__host_checks(void) { return PyModuleDef_Init(&marks::checks_definition); }
