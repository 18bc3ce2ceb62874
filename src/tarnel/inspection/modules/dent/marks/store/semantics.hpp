// Python semantics the store's C++ must keep: what `record.get(key)`, `a, b = item`,
// `for name, record in frames.items()` and `rows.sort(key=itemgetter(...))` do, also where the
// objects are not plain (their methods are then called, in the same order).
// May use: the C API, the module's interned names.
#pragma once

#include <array>
#include <span>

#include "names.hpp"

namespace marks {

// `name(arguments...)` for a builtin the module's code calls: `own()`, which does what the
// interpreter's own builtin does, where the name is bound to that; otherwise a call of what is
// bound, as a def of the module would call it.
template <class Own>
Ref call_builtin(const Context &context, Name name, std::initializer_list<PyObject *> arguments, Own &&own) {
  Context::Builtin builtin = context.builtin(name);
  return builtin.own ? own() : call(builtin.object.get(), arguments);
}

// `bool(value)`
inline Ref to_bool(const Context &context, PyObject *value) {
  return call_builtin(context, Name::builtin_bool, {value}, [&] { return boolean(truthy(value)); });
}

// `raise made`, for what the module's code made of an exception name (`from cause`, the error
// being handled, where `cause` is not nullptr): a class is called for its instance; anything but
// an exception raises the statement's TypeError instead.
[[noreturn]] void raise_made(PyObject *made, PyObject *cause = nullptr);

// `record.get(key)`, read straight from a plain dict.
inline Ref record_get(const Context &context, PyObject *record, Name key) {
  if (PyDict_CheckExact(record)) {
    PyObject *found = PyDict_GetItemWithError(record, context[key]);
    if (found == nullptr && PyErr_Occurred()) {
      throw PyError{};
    }
    return Ref::new_ref(found != nullptr ? found : Py_None);
  }
  return call_method(record, context[Name::get], {context[key]});
}

// The tuple of the `expected` parts of `item`, checked as `a, b, ... = item` checks them.
Ref unpack(PyObject *item, Py_ssize_t expected);

// Calls `visit(name, record)` for each frame, through `frames.items()`, or through
// `frames.values()` with no name (nullptr) when `method` is Name::values. A plain dict is read
// directly.
template <Name method, class Visit>
void for_each_frame(const Context &context, PyObject *frames, Visit &&visit) {
  if (PyDict_CheckExact(frames)) {
    // As a dict's iterator: a dict that `visit` resized or whose keys it changed ends the walk.
    Py_ssize_t size = PyDict_GET_SIZE(frames);
    Py_ssize_t remaining = size;
    Py_ssize_t position = 0;
    PyObject *name;
    PyObject *record;
    for (;;) {
      if (PyDict_GET_SIZE(frames) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        throw PyError{};
      }
      if (!PyDict_Next(frames, &position, &name, &record)) {
        return;
      }
      if (remaining-- == 0) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
        throw PyError{};
      }
      Ref held_name = Ref::new_ref(name);
      Ref held_record = Ref::new_ref(record);
      visit(held_name.get(), held_record.get());
    }
  }
  Ref entries = iterate(call_method(frames, context[method]).get());
  while (Ref entry = next(entries.get())) {
    if constexpr (method == Name::values) {
      visit(nullptr, entry.get());
    } else {
      Ref pair = unpack(entry.get(), 2);
      visit(PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1));
    }
  }
}

// The "frames" map of the document that `load(product_id)` returns.
inline Ref load_frames(const Context &context, PyObject *product_id) {
  return getitem(context.call_global(Name::load_function, {product_id}).get(), context[Name::key_frames]);
}

// Sorts `list` in place by `item[key]` for each of `keys`, as `list.sort(key=itemgetter(*keys))`.
void sort_by_items(const Context &context, PyObject *list, std::initializer_list<PyObject *> keys);
// The same for the two `keys` of a list of items the caller made and no code has seen, where
// `parts[i]` holds `list[i][key]` for each key: bools or exact strs, one kind for each key.
void sort_by_made_items(const Context &context, PyObject *list, std::initializer_list<PyObject *> keys,
                        std::span<const std::array<PyObject *, 2>> parts);

}  // namespace marks
