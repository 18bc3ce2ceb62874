// The C API calls whose form differs between the supported interpreters (CPython 3.11 to 3.13),
// and the private ones the module needs. Where a version offers nothing public, the private call
// it has stands behind a version guard. Part of host recognition: the only place beside the host
// units that a private C API name is written (but for the system calls' documented
// _PyBytes_Resize, the same on every supported version).
#pragma once

#include <cstdint>
#include <optional>

#include "ref.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#endif

namespace marks {

// The type's attribute-cache version tag while it is valid, else 0: 3.13 marks a valid tag by its
// being non-zero, earlier versions by a type flag.
inline unsigned int valid_version_tag(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030D0000
  return type->tp_version_tag;
#else
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// A dict's version: a new number at each change of the dict (0 where none is known), so that an
// entry read before holds while its dict's version is the one it was read at. 3.12 deprecates
// the field, which each supported version still keeps.
inline std::uint64_t dict_version(PyObject *dict) {
  if (!PyDict_CheckExact(dict)) {
    return 0;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
}

// The calls left to this thread before RecursionError: `python` for frames of Python code, `c`
// for Py_EnterRecursiveCall (the same count up to 3.11, the C recursion limit's own from 3.12);
// `overflowed`: a RecursionError is being made, which lets calls go past the limit.
struct RecursionRoom {
  int python;
  int c;
  bool overflowed;
};

inline RecursionRoom recursion_room() {
  PyThreadState *thread = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
  return {thread->py_recursion_remaining, thread->c_recursion_remaining, thread->recursion_headroom != 0};
#else
  return {thread->recursion_remaining, thread->recursion_remaining, thread->recursion_headroom != 0};
#endif
}

// `getattr(object, name)` without raising AttributeError: 1 with a new reference in `*result`,
// 0 (no error set) when there is no such attribute, -1 with an error set.
inline int get_optional_attribute(PyObject *object, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(object, name, result);
#else
  return _PyObject_LookupAttr(object, name, result);
#endif
}

// Reads the `__slots__` entry `name` of `object` as its member descriptor would, without making
// the AttributeError of an unset one: true with the value (nullptr when unset) for a slot, false
// when `type(object).name` is no slot.
inline bool read_slot(PyObject *object, PyObject *name, PyObject *&value) {
  PyObject *descriptor = _PyType_Lookup(Py_TYPE(object), name);
  if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
    return false;
  }
  PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descriptor)->d_member;
  if (member->type != Py_T_OBJECT_EX || !PyObject_TypeCheck(object, PyDescr_TYPE(descriptor))) {
    return false;
  }
  value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(object) + member->offset);
  return true;
}

// The parameter name that the interpreter's "Did you mean" of an unexpected keyword argument names
// (3.13 adds one to the error of a plain `def`); nothing where it names none.
// `_Py_CalculateSuggestions` is reached only through the `_suggestions` module.
inline std::optional<Ref> keyword_suggestion([[maybe_unused]] PyObject *parameter_names,
                                             [[maybe_unused]] PyObject *keyword) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject *module = PyImport_ImportModule("_suggestions");
  PyObject *candidates = module != nullptr ? PySequence_List(parameter_names) : nullptr;
  PyObject *found = candidates != nullptr
                        ? PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, keyword)
                        : nullptr;
  Py_XDECREF(candidates);
  Py_XDECREF(module);
  if (found == nullptr || found == Py_None) {
    Py_XDECREF(found);
    PyErr_Clear();  // the interpreter words the error without a suggestion then
    return std::nullopt;
  }
  return Ref::steal(found);
#else
  return std::nullopt;
#endif
}

// `type(object).name` bound to `object`, the lookup a `with` statement makes; raises the
// TypeError `missing_message` (formatted with the type's name) where the type has none.
inline Ref lookup_special(PyObject *object, PyObject *name, const char *missing_message) {
  PyObject *found = _PyType_Lookup(Py_TYPE(object), name);
  if (found == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, missing_message, Py_TYPE(object)->tp_name);
    }
    throw PyError{};
  }
  Ref descriptor = Ref::new_ref(found);
  descrgetfunc get = Py_TYPE(descriptor.get())->tp_descr_get;
  if (get == nullptr) {
    return descriptor;
  }
  return Ref::steal(get(descriptor.get(), object, reinterpret_cast<PyObject *>(Py_TYPE(object))));
}

}  // namespace marks
