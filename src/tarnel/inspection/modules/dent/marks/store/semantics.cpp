// Python semantics the store's C++ must keep, each exactly as the reference store's line gives it:
//
//     a, b, c = item                        # unpack
//     rows.sort(key=itemgetter(*keys))      # sort_by_items, sort_by_made_items
//
// (`record.get(key)` and `for name, record in frames.items()` are inline in semantics.hpp.)
// May use: the C API, the module's interned names, the host's version table.
#include "store/semantics.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/versions.hpp"

namespace marks {

void raise_made(PyObject *made, PyObject *cause) {
  Ref value;
  if (PyExceptionClass_Check(made)) {
    value = call(made);
    if (!PyExceptionInstance_Check(value.get())) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                   made, Py_TYPE(value.get()));
      throw PyError{};
    }
  } else if (PyExceptionInstance_Check(made)) {
    value = Ref::new_ref(made);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw PyError{};
  }
  if (cause != nullptr) {
    PyException_SetContext(value.get(), Py_NewRef(cause));
    PyException_SetCause(value.get(), Py_NewRef(cause));
  }
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value.get())), value.get());
  throw PyError{};
}

Ref unpack(PyObject *item, Py_ssize_t expected) {
  Ref parts = Ref::steal(PySequence_Tuple(item));
  Py_ssize_t count = PyTuple_GET_SIZE(parts.get());
  if (count > expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    throw PyError{};
  }
  if (count < expected) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", expected, count);
    throw PyError{};
  }
  return parts;
}

namespace {

// `item[key]`, borrowed from the item itself: a dict read with an exact str key or a tuple read
// with an int runs no Python code, and the list keeps the item alive. nullptr: ask the item.
PyObject *borrowed_part(PyObject *item, PyObject *key) {
  PyObject *part = nullptr;
  if (PyDict_CheckExact(item) && PyUnicode_CheckExact(key)) {
    part = PyDict_GetItemWithError(item, key);
  } else if (PyTuple_CheckExact(item) && PyLong_CheckExact(key)) {
    Py_ssize_t index = PyLong_AsSsize_t(key);
    part = index >= 0 && index < PyTuple_GET_SIZE(item) ? PyTuple_GET_ITEM(item, index) : nullptr;
  }
  if (part == nullptr) {
    PyErr_Clear();  // asking the item again gives its own error
  }
  return part;
}

// Code-point order of the units of two strs up to `common`, then of their lengths.
template <class Left, class Right>
int compare_units(const Left *left, Py_ssize_t left_length, const Right *right, Py_ssize_t right_length) {
  Py_ssize_t common = std::min(left_length, right_length);
  for (Py_ssize_t index = 0; index < common; ++index) {
    if (left[index] != right[index]) {
      return left[index] < right[index] ? -1 : 1;
    }
  }
  return (left_length > right_length) - (left_length < right_length);
}

// Code-point order of two exact strs, as str comparison orders them. Frame names are strs of one
// or two bytes a character.
int compare_texts(PyObject *left, PyObject *right) {
  Py_ssize_t left_length = PyUnicode_GET_LENGTH(left);
  Py_ssize_t right_length = PyUnicode_GET_LENGTH(right);
  int left_kind = PyUnicode_KIND(left);
  int right_kind = PyUnicode_KIND(right);
  if (left_kind == PyUnicode_1BYTE_KIND && right_kind == PyUnicode_1BYTE_KIND) {
    int order = std::memcmp(PyUnicode_1BYTE_DATA(left), PyUnicode_1BYTE_DATA(right),
                            static_cast<std::size_t>(std::min(left_length, right_length)));
    return order != 0 ? order : (left_length > right_length) - (left_length < right_length);
  }
  if (left_kind == PyUnicode_2BYTE_KIND && right_kind == PyUnicode_2BYTE_KIND) {
    return compare_units(PyUnicode_2BYTE_DATA(left), left_length, PyUnicode_2BYTE_DATA(right), right_length);
  }
  if (left_kind == PyUnicode_1BYTE_KIND && right_kind == PyUnicode_2BYTE_KIND) {
    return compare_units(PyUnicode_1BYTE_DATA(left), left_length, PyUnicode_2BYTE_DATA(right), right_length);
  }
  if (left_kind == PyUnicode_2BYTE_KIND && right_kind == PyUnicode_1BYTE_KIND) {
    return compare_units(PyUnicode_2BYTE_DATA(left), left_length, PyUnicode_1BYTE_DATA(right), right_length);
  }
  return PyUnicode_Compare(left, right);
}

}  // namespace

namespace {

// An item of a list to sort, with its parts in the order they are compared.
struct SortRow {
  std::array<PyObject *, 2> key;
  PyObject *item;
};

// Lays the items of `list` out as a stable sort by their rows' first `parts` parts orders them,
// each part a bool (`is_flag`) or an exact str, of one kind in every row: such keys order as
// list.sort orders them, so this is its result.
void sort_rows(PyObject *list, std::vector<SortRow> &rows, std::size_t parts, std::array<bool, 2> is_flag) {
  std::stable_sort(rows.begin(), rows.end(), [&](const SortRow &left, const SortRow &right) {
    for (std::size_t position = 0; position < parts; ++position) {
      PyObject *a = left.key[position];
      PyObject *b = right.key[position];
      if (a == b) {
        continue;
      }
      int order = is_flag[position] ? (a == Py_True) - (b == Py_True) : compare_texts(a, b);
      if (order != 0) {
        return order < 0;
      }
    }
    return false;
  });
  for (std::size_t index = 0; index < rows.size(); ++index) {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(index), rows[index].item);
  }
}

}  // namespace

void sort_by_items(const Context &context, PyObject *list, std::initializer_list<PyObject *> keys) {
  // Keys made of bools and exact strs are sorted here; any other key is left to list.sort itself.
  Py_ssize_t count = PyList_GET_SIZE(list);
  std::vector<SortRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  bool plain = is_proven(FastPath::sort) && keys.size() <= 2;
  std::array<bool, 2> is_flag{};
  for (Py_ssize_t index = 0; plain && index < count; ++index) {
    SortRow row{{}, PyList_GET_ITEM(list, index)};
    std::size_t position = 0;
    for (PyObject *key : keys) {
      PyObject *part = borrowed_part(row.item, key);
      bool flag = part != nullptr && PyBool_Check(part);
      if (part == nullptr || (!flag && !PyUnicode_CheckExact(part)) ||
          (index != 0 && flag != is_flag[position])) {
        plain = false;
        break;
      }
      is_flag[position] = flag;
      row.key[position++] = part;
    }
    rows.push_back(row);
  }
  if (!plain) {
    Ref item_getter = getattr(Ref::steal(PyImport_ImportModule("operator")).get(), text("itemgetter").get());
    call_method(list, context[Name::sort], {},
                {{context[Name::sort_key], call(item_getter.get(), keys).get()}});
    return;
  }
  sort_rows(list, rows, keys.size(), is_flag);
}

void sort_by_made_items(const Context &context, PyObject *list, std::initializer_list<PyObject *> keys,
                        std::span<const std::array<PyObject *, 2>> parts) {
  if (!is_proven(FastPath::sort) || parts.empty()) {
    sort_by_items(context, list, keys);
    return;
  }
  std::vector<SortRow> rows;
  rows.reserve(parts.size());
  for (std::size_t index = 0; index < parts.size(); ++index) {
    rows.push_back(SortRow{parts[index], PyList_GET_ITEM(list, static_cast<Py_ssize_t>(index))});
  }
  sort_rows(list, rows, 2, {PyBool_Check(parts[0][0]) != 0, PyBool_Check(parts[0][1]) != 0});
}

}  // namespace marks
