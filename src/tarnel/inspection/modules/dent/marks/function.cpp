// The module's own callable type (see function.hpp): binding arguments as a `def` binds them,
// and the boundary where a C++ exception becomes the Python error of the call.
#include "function.hpp"

#include <structmember.h>

#include <array>
#include <cstddef>
#include <optional>

#include "host/compat.hpp"

namespace marks {
namespace {

// Size of the arrays bind fills by parameter position. Positional and keyword-only parameters
// share it, so a signature may declare at most four in total.
constexpr std::size_t max_parameters = 4;

// Instance layout. The function owns its PyObject pointers except weakrefs; a new owned field must
// also be added to owned_references, or the collector cannot see it and function_dealloc does not
// release it.
struct FunctionObject {
  // The interpreter finds this pointer through the offset published as `__vectorcalloffset__` in
  // function_members.
  PyObject_HEAD vectorcallfunc vectorcall;
  // Borrowed: new_function stores the address of the spec it is given, so the spec must outlive
  // the function.
  const FunctionSpec *spec;
  PyObject *module;
  PyObject *globals;          // the module's namespace, as a def's `__globals__`
  // A name's index here is also its argument's slot in bind's `bound` array.
  PyObject *parameter_names;  // tuple: positional parameters, then the keyword-only one
  PyObject *name;
  PyObject *qualname;
  PyObject *module_name;
  PyObject *doc;
  PyObject *annotations;
  // Null when there is no keyword-only parameter, or after `__kwdefaults__` is deleted or set to
  // None.
  PyObject *kwdefaults;
  PyObject *dict;
  // Head of the weak reference list, not an owned reference, so function_dealloc deals with it
  // separately.
  PyObject *weakrefs;
};

FunctionObject *as_function(PyObject *object) { return reinterpret_cast<FunctionObject *>(object); }

std::size_t parameter_count(const FunctionSpec &spec) { return spec.signature->count(); }

// The argument errors, worded as the interpreter words them for a plain `def`.
[[noreturn]] void raise_too_many_positional(const FunctionObject &function, Py_ssize_t given,
                                            Py_ssize_t keyword_only_given) {
  Py_ssize_t accepted = static_cast<Py_ssize_t>(function.spec->signature->positional.size());
  // The note carries its own noun because the main format has none after the count. With one
  // parameter, three positional arguments and the keyword-only one given: "takes 1 positional
  // argument but 3 positional arguments (and 1 keyword-only argument) were given". Without the
  // keyword-only one, the text is just "but 3 were given".
  Ref keyword_only_note =
      keyword_only_given != 0
          ? Ref::steal(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                            given != 1 ? "s" : "", keyword_only_given,
                                            keyword_only_given != 1 ? "s" : ""))
          : text("");
  PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd%U %s given", function.qualname,
               accepted, accepted != 1 ? "s" : "", given, keyword_only_note.get(),
               given == 1 && keyword_only_given == 0 ? "was" : "were");
  throw PyError{};
}

// Lists every missing name in one error: 'a' for one, 'a' and 'b' for two, 'a', 'b', and 'c' for
// three. The entries of `missing` are borrowed from parameter_names, and only the first `count`
// are set.
[[noreturn]] void raise_missing(const FunctionObject &function,
                                const std::array<PyObject *, max_parameters> &missing, Py_ssize_t count,
                                const char *kind) {
  Ref listed;
  if (count == 1) {
    listed = Ref::steal(PyUnicode_FromFormat("'%U'", missing[0]));
  } else if (count == 2) {
    listed = Ref::steal(PyUnicode_FromFormat("'%U' and '%U'", missing[0], missing[1]));
  } else {
    listed = text("");
    for (Py_ssize_t index = 0; index < count; ++index) {
      // Each earlier piece ends in a comma and a space, so the last format needs no space before
      // "and". For three names the text grows from 'a', to 'a', 'b', and then to 'a', 'b', and
      // 'c'.
      const char *format = index + 1 == count ? "%Uand '%U'" : "%U'%U', ";
      listed = Ref::steal(PyUnicode_FromFormat(format, listed.get(), missing[index]));
    }
  }
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", function.qualname, count, kind,
               count == 1 ? "" : "s", listed.get());
  throw PyError{};
}

// Returns the parameter's index, which is its slot in `bound`, or -1 if no name matches. The first
// pass compares pointers only: new_function interns the names, and keywords written in source are
// normally interned too, so the usual call ends there.
Py_ssize_t find_parameter(const FunctionObject &function, PyObject *keyword) {
  Py_ssize_t count = PyTuple_GET_SIZE(function.parameter_names);
  for (Py_ssize_t index = 0; index < count; ++index) {
    if (PyTuple_GET_ITEM(function.parameter_names, index) == keyword) {
      return index;
    }
  }
  // Equal strings may still be distinct objects, for example keys built at run time and passed
  // with `**`. This comparison can run a str subclass's `__eq__` and so can fail.
  for (Py_ssize_t index = 0; index < count; ++index) {
    int equal = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(function.parameter_names, index), Py_EQ);
    if (check(equal) != 0) {
      return index;
    }
  }
  return -1;
}

// Binds a vectorcall into parameter order with the checks, in the order, of a plain `def`.
void bind(const FunctionObject &function, PyObject *const *arguments, Py_ssize_t given,
          PyObject *keyword_names, std::array<Ref, max_parameters> &bound) {
  const FunctionSpec &spec = *function.spec;
  Py_ssize_t positional = static_cast<Py_ssize_t>(spec.signature->positional.size());
  // Surplus positional arguments are left out here, since the next slot belongs to the
  // keyword-only parameter. They are reported only after the keywords are checked, so an unknown
  // keyword is the error raised when a call has both faults.
  for (Py_ssize_t index = 0; index < given && index < positional; ++index) {
    bound[index] = Ref::new_ref(arguments[index]);
  }
  // A call without keywords may pass null instead of an empty tuple.
  Py_ssize_t keyword_count = keyword_names != nullptr ? PyTuple_GET_SIZE(keyword_names) : 0;
  for (Py_ssize_t index = 0; index < keyword_count; ++index) {
    PyObject *keyword = PyTuple_GET_ITEM(keyword_names, index);
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", function.qualname);
      throw PyError{};
    }
    Py_ssize_t slot = find_parameter(function, keyword);
    if (slot < 0) {
      if (std::optional<Ref> suggestion = keyword_suggestion(function.parameter_names, keyword)) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     function.qualname, keyword, suggestion->get());
      } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", function.qualname,
                     keyword);
      }
      throw PyError{};
    }
    // The slot is already taken if a positional argument filled it, as in f(1, a=2) where `a` is
    // the first parameter.
    if (bound[slot]) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", function.qualname, keyword);
      throw PyError{};
    }
    // Keyword values follow the positional ones in the same array: for f(1, b=2), `given` is 1 and
    // the value of `b` is arguments[1].
    bound[slot] = Ref::new_ref(arguments[given + index]);
  }
  // bound[positional] is the keyword-only slot. The emptiness test must come first: with four
  // positional parameters and no keyword-only one, that index would lie past the end of the array.
  if (given > positional) {
    raise_too_many_positional(function, given,
                              !spec.signature->keyword_only.empty() && bound[positional] ? 1 : 0);
  }
  std::array<PyObject *, max_parameters> missing{};
  Py_ssize_t missing_count = 0;
  // Positional parameters have no defaults, so each empty slot is an error. They are collected
  // first so that one message can name them all.
  for (Py_ssize_t index = 0; index < positional; ++index) {
    if (!bound[index]) {
      missing[missing_count++] = PyTuple_GET_ITEM(function.parameter_names, index);
    }
  }
  if (missing_count != 0) {
    raise_missing(function, missing, missing_count, "positional");
  }
  if (spec.signature->keyword_only.empty() || bound[positional]) {
    return;
  }
  PyObject *name = PyTuple_GET_ITEM(function.parameter_names, positional);
  // The default is looked up at each call, so assigning to `__kwdefaults__` changes later calls.
  // If the dict is null or lacks the name, the parameter becomes required.
  if (function.kwdefaults != nullptr) {
    PyObject *fallback = PyDict_GetItemWithError(function.kwdefaults, name);
    if (fallback != nullptr) {
      bound[positional] = Ref::new_ref(fallback);
      return;
    }
    // The lookup returns null both for an absent key and for a failed lookup; only the pending
    // exception tells them apart.
    if (PyErr_Occurred()) {
      throw PyError{};
    }
  }
  missing[0] = name;
  raise_missing(function, missing, 1, "keyword-only");
}

PyObject *function_vectorcall(PyObject *callable, PyObject *const *arguments, std::size_t flags,
                              PyObject *keyword_names) {
  // The function keeps itself and its module alive while its operation runs Python code.
  Ref self = Ref::new_ref(callable);
  const FunctionObject &function = *as_function(callable);
  // A PyError thrown by bind or the operation ends here as a null result, because no C++ exception
  // may pass into the interpreter's C code.
  return at_boundary<PyObject *>(nullptr, [&] {
    std::array<Ref, max_parameters> bound;
    // The flags word can carry an offset bit beside the count, so the number of positional
    // arguments must be read through PyVectorcall_NARGS.
    bind(function, arguments, PyVectorcall_NARGS(flags), keyword_names, bound);
    // Declared before the context, so it is released after the context is gone.
    Ref module = Ref::new_ref(function.module);
    Context context(module.get());
    // Args points into `bound`, whose references keep the arguments alive until the operation
    // returns. release() hands the result's reference to the caller.
    return function.spec->operation(context, Args(bound.data())).release();
  });
}

// Makes the function act as a method when stored in a class: access through an instance gives a
// bound method, and access through the class gives the function itself.
PyObject *function_get(PyObject *self, PyObject *instance, PyObject *) {
  if (instance == nullptr || instance == Py_None) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, instance);
}

PyObject *function_repr(PyObject *self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Every reference a function owns, for the collector.
constexpr PyObject *FunctionObject::*owned_references[] = {
    &FunctionObject::module, &FunctionObject::globals,     &FunctionObject::parameter_names,
    &FunctionObject::name,   &FunctionObject::qualname,    &FunctionObject::module_name,
    &FunctionObject::doc,    &FunctionObject::annotations, &FunctionObject::kwdefaults,
    &FunctionObject::dict,
};

// An instance of a heap type owns a reference to its type, so the type is visited as well; without
// that the collector could not free a cycle running through the type.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(Py_TYPE(self));
  for (PyObject *FunctionObject::*reference : owned_references) {
    Py_VISIT(as_function(self)->*reference);
  }
  return 0;
}

// Py_CLEAR sets each field to null before dropping its reference, so code run by that drop never
// meets a dangling pointer. Fields already null are skipped, which lets this run on a half-built
// function or a second time.
int function_clear(PyObject *self) {
  for (PyObject *FunctionObject::*reference : owned_references) {
    Py_CLEAR(as_function(self)->*reference);
  }
  return 0;
}

// The order matters. Untracking comes first so the collector cannot visit an object being torn
// down, and weak references are cleared while the fields are still intact. The type is released
// last, since its tp_free is needed to free the memory and this instance's reference may be the
// last one.
void function_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr) {
    PyObject_ClearWeakRefs(self);
  }
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Attribute setters keep the types a plain function insists on.
int set_text(PyObject **slot, PyObject *value, const char *attribute) {
  // A null value means the attribute is being deleted, which is refused like a value of the wrong
  // type. The field therefore stays a str for the getters and for the %U formats in the error
  // messages.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
    return -1;
  }
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject *self, PyObject *value, void *) {
  return set_text(&as_function(self)->name, value, "__name__");
}
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject *self, PyObject *value, void *) {
  return set_text(&as_function(self)->qualname, value, "__qualname__");
}

PyObject *get_annotations(PyObject *self, void *) { return Py_NewRef(as_function(self)->annotations); }
int set_annotations(PyObject *self, PyObject *value, void *) {
  // Deleting the attribute or setting None installs a new empty dict, so the field is never left
  // null and get_annotations and get_signature can use it unchecked.
  if (value == nullptr || value == Py_None) {
    value = PyDict_New();
    if (value == nullptr) {
      return -1;
    }
  } else if (PyDict_Check(value)) {
    // The caller's dict is kept, not copied, so later changes to it show in the signature.
    Py_INCREF(value);
  } else {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->annotations, value);
  return 0;
}

PyObject *get_kwdefaults(PyObject *self, void *) {
  PyObject *kwdefaults = as_function(self)->kwdefaults;
  return Py_NewRef(kwdefaults != nullptr ? kwdefaults : Py_None);
}
int set_kwdefaults(PyObject *self, PyObject *value, void *) {
  // None is stored as null, the same as deletion, and get_kwdefaults turns null back into None.
  // Either way bind then treats the keyword-only parameter as required.
  if (value == Py_None) {
    value = nullptr;
  }
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
  return 0;
}

// bind gives positional parameters no defaults, so the answer is constant and there is no setter.
PyObject *get_defaults(PyObject *, void *) { Py_RETURN_NONE; }

// The published signature, read from the live annotations and keyword defaults as `inspect`
// reads them for a plain function.
PyObject *get_signature(PyObject *self, void *) {
  FunctionObject *function = as_function(self);
  return at_boundary<PyObject *>(nullptr, [&] {
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    Ref parameter_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref empty = Ref::steal(PyObject_GetAttrString(parameter_type.get(), "empty"));
    // Holds its own reference because the calls into `inspect` run Python code, which could
    // replace the function's annotations meanwhile.
    Ref annotations = Ref::new_ref(function->annotations);
    // A name without an annotation yields `Parameter.empty`. This also serves for "return", as
    // `Signature.empty` is the same object.
    auto annotation_of = [&](PyObject *name) {
      PyObject *found = PyDict_GetItemWithError(annotations.get(), name);
      if (found == nullptr && PyErr_Occurred()) {
        throw PyError{};
      }
      return Ref::new_ref(found != nullptr ? found : empty.get());
    };
    Ref keyword_names = Ref::steal(Py_BuildValue("(ss)", "annotation", "default"));
    Ref positional_kind = Ref::steal(PyObject_GetAttrString(parameter_type.get(), "POSITIONAL_OR_KEYWORD"));
    Ref keyword_only_kind = Ref::steal(PyObject_GetAttrString(parameter_type.get(), "KEYWORD_ONLY"));
    Py_ssize_t count = PyTuple_GET_SIZE(function->parameter_names);
    Py_ssize_t positional = static_cast<Py_ssize_t>(function->spec->signature->positional.size());
    Ref parameters = Ref::steal(PyList_New(0));
    for (Py_ssize_t index = 0; index < count; ++index) {
      PyObject *name = PyTuple_GET_ITEM(function->parameter_names, index);
      Ref fallback = empty.copy();
      // Only a keyword-only parameter can have a default; with no entry in the dict it is shown as
      // required, which matches what bind does.
      if (index >= positional && function->kwdefaults != nullptr) {
        PyObject *found = PyDict_GetItemWithError(function->kwdefaults, name);
        if (found == nullptr && PyErr_Occurred()) {
          throw PyError{};
        }
        fallback = Ref::new_ref(found != nullptr ? found : empty.get());
      }
      Ref kind = index < positional ? positional_kind.copy() : keyword_only_kind.copy();
      Ref annotation = annotation_of(name);
      // The first two values go by position as name and kind; the last two are matched in order to
      // the names in keyword_names, annotation and default.
      PyObject *arguments[] = {name, kind.get(), annotation.get(), fallback.get()};
      append(parameters.get(),
             Ref::steal(PyObject_Vectorcall(parameter_type.get(), arguments, 2, keyword_names.get())).get());
    }
    Ref return_name = text("return");
    Ref returns = annotation_of(return_name.get());
    Ref signature_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    Ref return_keyword = Ref::steal(Py_BuildValue("(s)", "return_annotation"));
    // One positional value, the parameter list, followed by the value for `return_annotation`.
    PyObject *arguments[] = {parameters.get(), returns.get()};
    return Ref::steal(PyObject_Vectorcall(signature_type.get(), arguments, 1, return_keyword.get()))
        .release();
  });
}

// An instance's `__module__` is a plain member, as on a def. It cannot be a descriptor in the type's
// dict: that entry is the type's own `__module__`, which must stay a str. So the member is reached
// from the attribute slots, ahead of everything else, just as a data descriptor would be.
PyMemberDef module_name_member = {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), 0, nullptr};

// The type test comes first because the comparison is defined only for str objects.
bool is_module_name(PyObject *attribute) {
  return PyUnicode_Check(attribute) && PyUnicode_CompareWithASCIIString(attribute, "__module__") == 0;
}

PyObject *function_getattro(PyObject *self, PyObject *attribute) {
  if (is_module_name(attribute)) {
    // The member is of kind T_OBJECT, so a null field, as left by `del f.__module__`, reads as
    // None and raises no AttributeError.
    return PyMember_GetOne(reinterpret_cast<const char *>(self), &module_name_member);
  }
  return PyObject_GenericGetAttr(self, attribute);
}

int function_setattro(PyObject *self, PyObject *attribute, PyObject *value) {
  if (is_module_name(attribute)) {
    // Unlike `__name__`, this accepts an object of any type, and also deletion.
    return PyMember_SetOne(reinterpret_cast<char *>(self), &module_name_member, value);
  }
  return PyObject_GenericSetAttr(self, attribute, value);
}

// Pickling and copying take a function by reference, as they take a def: the name returned is
// looked up in the module that `__module__` names.
PyObject *function_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The three offset entries are not ordinary attributes: the type is built from a spec, which reads
// them to learn where the vectorcall pointer, the instance dict and the weak reference list lie in
// FunctionObject.
PyMemberDef function_members[] = {
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call forwards to PyVectorcall_Call, which unpacks a tuple and dict into a vectorcall, so both
// ways of calling end in function_vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_getattro, reinterpret_cast<void *>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void *>(function_setattro)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without making a
// bound method, which holds only while function_get binds in the plain way. Instantiation from
// Python is disallowed because only new_function fills in the fields that a call relies on.
PyType_Spec function_spec = {
    "tarnel.inspection.modules.dent.marks.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

// Returns a new reference, or null with an exception set. new_function takes the type from the
// module state, so it has to be stored there before the first function is made.
PyObject *new_function_type(PyObject *module) {
  return PyType_FromModuleAndSpec(module, &function_spec, nullptr);
}

Ref new_function(PyObject *module, const FunctionSpec &spec) {
  PyTypeObject *type = reinterpret_cast<PyTypeObject *>(state_of(module).function_type);
  // The allocation is zeroed, so if a later step throws, `object` drops the half-built function
  // and function_dealloc simply skips the fields still null. It also takes the reference to the
  // type that function_dealloc gives back.
  Ref object = Ref::steal(PyType_GenericAlloc(type, 0));
  FunctionObject *function = as_function(object.get());
  function->vectorcall = function_vectorcall;
  function->spec = &spec;
  function->module = Py_NewRef(module);
  function->globals = Py_NewRef(PyModule_GetDict(module));
  function->name = PyUnicode_InternFromString(spec.name);
  function->qualname = PyUnicode_InternFromString(spec.qualname);
  function->module_name = PyModule_GetNameObject(module);
  function->doc = spec.doc != nullptr ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
  function->annotations = PyDict_New();
  function->parameter_names = PyTuple_New(static_cast<Py_ssize_t>(parameter_count(spec)));
  // One test covers all the creations above; those that succeeded are released along with
  // `object`.
  if (function->name == nullptr || function->qualname == nullptr || function->module_name == nullptr ||
      function->doc == nullptr || function->annotations == nullptr || function->parameter_names == nullptr) {
    throw PyError{};
  }
  Py_ssize_t index = 0;
  // Fills the next tuple slot and moves `index` on. The name is interned for the pointer pass of
  // find_parameter, and PyTuple_SET_ITEM takes over the reference, hence release().
  auto declare = [&](const Parameter &parameter) {
    Ref name = Ref::steal(PyUnicode_InternFromString(parameter.name));
    if (parameter.annotation != nullptr) {
      check(PyDict_SetItem(function->annotations, name.get(), text(parameter.annotation).get()));
    }
    PyTuple_SET_ITEM(function->parameter_names, index++, name.release());
  };
  for (const Parameter &parameter : spec.signature->positional) {
    declare(parameter);
  }
  // At most one keyword-only parameter is supported: bind looks only at bound[positional], and the
  // dict is created anew on each turn of this loop.
  for (const Parameter &parameter : spec.signature->keyword_only) {
    declare(parameter);
    function->kwdefaults = PyDict_New();
    if (function->kwdefaults == nullptr) {
      throw PyError{};
    }
    // declare has already advanced `index`, so the name just stored is at index - 1. The default
    // is always a bool.
    check(PyDict_SetItem(function->kwdefaults, PyTuple_GET_ITEM(function->parameter_names, index - 1),
                         spec.signature->keyword_only_default ? Py_True : Py_False));
  }
  check(PyDict_SetItemString(function->annotations, "return", text(spec.signature->returns).get()));
  return object;
}

// Tells whether the object is this module instance's own function for the given operation. The
// exact type test comes first because the cast depends on it.
bool Context::is_own_function(PyObject *object, Operation operation) const {
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject *>(state_.function_type)) {
    return false;
  }
  const FunctionObject &function = *as_function(object);
  // Comparing the operation instead of the name means that renaming a function through `__name__`
  // does not change the answer. The namespace must also be this module's own.
  return function.spec->operation == operation && function.globals == namespace_;
}

}  // namespace marks
