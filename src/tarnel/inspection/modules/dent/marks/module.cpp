// The module frame: initialisation, the function table with its signatures and docstrings.
// May use: every unit's public interface; the module state is made here and nowhere else.
#include <cstring>

#include "fast_paths_off.hpp"
#include "function.hpp"
#include "host/compat.hpp"

namespace marks {
namespace {

// Builds the extension module at import time and resolves the names its operations look up
// afterwards. PyInit_marks only hands over the definition; the interpreter then creates the module
// and runs exec_module from the slot table. That step interns the texts into the per-module state
// first, because Context takes its keys from there, then binds imports, lock, functions and the
// Mark class into the module's namespace. Context::global and Context::builtin read that same
// namespace live, so a rebound name takes effect at the next lookup. Failures travel as a thrown
// PyError while Python's error indicator holds the actual exception.
constexpr char module_doc[] =
    "결함 좌표 저장소 — 마킹 화면이 쓰고 학습이 읽는다.\n"
    "\n"
    "    {artifacts}/products/{품종}/dent/\n"
    "      marks.json      # 프레임별 좌표와 검토 여부\n"
    "      frames/         # 마킹 대상 원본 (라인 되먹임분 포함)\n"
    "\n"
    "## 왜 좌표만이 아니라 원본도 함께 두나\n"
    "\n"
    "브라우저가 들고 있던 파일 목록은 화면을 떠나면 사라진다. 좌표만 저장하면 **다시 학습할\n"
    "때마다 사람이 같은 폴더를 다시 골라야 하고**, 그 폴더가 옮겨졌으면 라벨이 통째로 죽는다.\n"
    "되먹임 루프(설계서 §6단계)에서 라인이 넣어 주는 프레임도 갈 곳이 필요하다.\n"
    "\n"
    "## `reviewed` 가 이 저장소의 핵심이다\n"
    "\n"
    "    reviewed=False  아직 안 본 장         → 학습에 **넣지 않는다**\n"
    "    reviewed=True, points=[]   봤는데 결함 없음  → 순수 음성 + 임계값 표본\n"
    "    reviewed=True, points=[…]  결함 있음        → 양성 + (그 밖은) 음성\n"
    "\n"
    "불량 138장 중 **32장(23%)은 결함이 반대편으로 돌아가 안 보였다.** 그걸 NG 라는 이유로\n"
    "양성 취급하면 \"결함 없는 이미지 = 결함\" 을 학습해 모델이 망가진다. 반대로 안 본 장을\n"
    "음성으로 쓰면 그 안의 결함이 \"정상\" 으로 학습된다. **둘 다 조용히 틀린다** — 그래서\n"
    "안 본 것과 보고 없다고 한 것을 자료구조에서 구분한다.\n";

constexpr char mark_doc[] = "결함 하나. 좌표는 **창 좌표**다 (모듈 전체의 규약).";

// Defined in this order before `Mark` is built.
constexpr FunctionSpec layout_functions[] = {
    {"_safe_name", "_safe_name", "파일시스템 예약문자만 치환. 한글은 살린다(`\\w` UNICODE).",
     &signatures::safe_name, safe_name},
    {"bundle_dir", "bundle_dir", nullptr, &signatures::bundle_dir, bundle_dir},
    {"frames_dir", "frames_dir", nullptr, &signatures::frames_dir, frames_dir},
    {"marks_path", "marks_path", nullptr, &signatures::marks_path, marks_path},
};

// Kept out of the tables because build_mark puts it into the class namespace, not the module's;
// hence a qualified name that differs from the plain one.
constexpr FunctionSpec as_dict_function = {"as_dict", "Mark.as_dict", nullptr, &signatures::as_dict,
                                           mark_as_dict};

// Defined in this order after `Mark`.
constexpr FunctionSpec store_functions[] = {
    {"_empty", "_empty", nullptr, &signatures::empty, empty_document},
    {"load", "load", "저장소 전체를 읽는다. 없으면 빈 것.", &signatures::load, load},
    {"_save", "_save", "원자적 저장. 쓰다 죽어도 반쪽짜리 JSON 이 남지 않는다.", &signatures::save, save},
    {"add_frame", "add_frame",
     "프레임 한 장을 저장소에 넣는다. 반환은 저장된 이름(중복이면 뒤에 번호).\n\n"
     "    `reviewed=True` 는 \"양품이라고 이미 알고 올린다\" 는 뜻이다 — 양품 240장을 한 장씩\n"
     "    눌러 확인하게 만들면 아무도 안 쓴다.\n"
     "    ",
     &signatures::add_frame, add_frame},
    {"set_marks", "set_marks",
     "한 장의 좌표를 갈아 끼운다. `points=[]` + `reviewed=True` = '결함 없음' 버튼.", &signatures::set_marks,
     set_marks},
    {"delete_frame", "delete_frame", nullptr, &signatures::delete_frame, delete_frame},
    {"clear", "clear", "저장소를 통째로 비운다. 반환은 지운 프레임 수.", &signatures::clear, clear},
    {"summary", "summary", "진행 표시용 집계. **중단·재개가 되려면 이게 있어야 한다.**", &signatures::summary,
     summary},
    {"listing", "listing", "마킹 화면의 목록. 안 본 것이 먼저 오도록 정렬한다 — 그게 할 일이다.",
     &signatures::listing, listing},
    {"frame_path", "frame_path", "저장된 원본 경로. 이름 조작으로 저장소 밖을 못 가리키게 한다.",
     &signatures::frame_path, frame_path},
    {"training_set", "training_set",
     "학습에 쓸 (이름, 경로, 좌표) — **검토 끝난 것만.**\n\n"
     "    안 본 장을 음성으로 섞으면 그 안의 결함이 '정상' 으로 학습된다. 조용히 틀리는 쪽이라\n"
     "    여기서 잘라 낸다.\n"
     "    ",
     &signatures::training_set, training_set},
};

// Adds `name` to the module's namespace, as an assignment at its top level would.
void add_to_module(PyObject *module, const char *name, Ref value) {
  // PyModule_AddObjectRef takes its own reference instead of stealing one, so `value` still
  // releases its own on return.
  check(PyModule_AddObjectRef(module, name, value.get()));
}

// `from package import name`: the attribute, else the loaded submodule, else ImportError.
Ref import_from(PyObject *module, const char *package_name, const char *name) {
  Ref package_text = text(package_name);
  Ref attribute = text(name);
  Ref from_list = Ref::steal(PyTuple_Pack(1, attribute.get()));
  // The non-empty from-list makes the import return the named package itself and lets it load a
  // submodule of that name, as `tarnel` may need for `paths`. Level 0 means an absolute import.
  Ref package = Ref::steal(PyImport_ImportModuleLevelObject(package_text.get(), PyModule_GetDict(module),
                                                            nullptr, from_list.get(), 0));
  PyObject *found = nullptr;
  if (check(get_optional_attribute(package.get(), attribute.get(), &found)) != 0) {
    return Ref::steal(found);
  }
  Ref full_name = Ref::steal(PyUnicode_FromFormat("%s.%s", package_name, name));
  // A submodule can be in sys.modules before it is bound on its parent, as during a circular
  // import. For "tarnel" and "paths" the key is "tarnel.paths".
  PyObject *loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.get());
  if (loaded != nullptr) {
    return Ref::new_ref(loaded);
  }
  // A null result without an error means the key is absent; with one, the lookup itself failed and
  // that error must win over the ImportError.
  if (PyErr_Occurred()) {
    throw PyError{};
  }
  Ref location;
  if (PyObject *file = PyModule_GetFilenameObject(package.get())) {
    location = Ref::steal(file);
  } else {
    // A package without a filename raises here; that error is dropped so that the ImportError can
    // be built, and `location` stays empty to select the "unknown location" wording.
    PyErr_Clear();
  }
  Ref message = Ref::steal(
      location
          ? PyUnicode_FromFormat("cannot import name '%s' from '%s' (%S)", name, package_name, location.get())
          : PyUnicode_FromFormat("cannot import name '%s' from '%s' (unknown location)", name, package_name));
  PyErr_SetImportError(message.get(), package_text.get(), location.get());
  throw PyError{};
}

Ref import_module(PyObject *module, const char *name) {
  return Ref::steal(PyImport_ImportModuleLevel(name, PyModule_GetDict(module), nullptr, nullptr, 0));
}

// `Mark`: a class namespace made into a plain class by `type`, then given to the module's
// `dataclass`.
Ref build_mark(PyObject *module, const Context &context) {
  Ref class_namespace = new_dict();
  // Set by hand because `type` would otherwise take `__module__` from the globals of the calling
  // Python frame, which is not this module's.
  check(PyDict_SetItemString(class_namespace.get(), "__module__",
                             Ref::steal(PyModule_GetNameObject(module)).get()));
  check(PyDict_SetItemString(class_namespace.get(), "__qualname__", text("Mark").get()));
  check(PyDict_SetItemString(class_namespace.get(), "__doc__", text(mark_doc).get()));
  Ref annotations = new_dict();
  Ref float_text = text("float");
  // Insertion order becomes the field order, so `r`, the one with a default, has to come last. The
  // annotations are the string "float", not the type.
  for (Name field : {Name::mark_x, Name::mark_y, Name::mark_r}) {
    check(PyDict_SetItem(annotations.get(), context[field], float_text.get()));
  }
  check(PyDict_SetItemString(class_namespace.get(), "__annotations__", annotations.get()));
  // A class attribute named like an annotated field is its default: Mark(3, 4) gets r = 25.0.
  check(PyDict_SetItem(class_namespace.get(), context[Name::mark_r],
                       Ref::steal(PyFloat_FromDouble(25.0)).get()));
  // Has no annotation, so `dataclass` leaves it as a method and makes no field of it.
  check(PyDict_SetItem(class_namespace.get(), context[Name::as_dict],
                       new_function(module, as_dict_function).get()));
  Ref no_bases = Ref::steal(PyTuple_New(0));
  Ref plain = call(reinterpret_cast<PyObject *>(&PyType_Type),
                   {text("Mark").get(), no_bases.get(), class_namespace.get()});
  // Looks `dataclass` up in the module's namespace, so exec_module must have bound it before
  // calling this.
  return context.call_global(Name::dataclass_function, {plain.get()});
}

int exec_module(PyObject *module) {
  return at_boundary(-1, [&] {
    read_fast_paths_off();
    State &state = state_of(module);
    // If interning fails partway, the remaining slots are still null from the zeroed module state,
    // which clear_state tolerates.
    for (std::size_t index = 0; index < static_cast<std::size_t>(Name::count); ++index) {
      state.names[index] = PyUnicode_InternFromString(name_texts[index]);
      if (state.names[index] == nullptr) {
        throw PyError{};
      }
    }
    state.function_type = new_function_type(module);
    if (state.function_type == nullptr) {
      throw PyError{};
    }
    add_to_module(module, "json", import_module(module, "json"));
    add_to_module(module, "re", import_module(module, "re"));
    add_to_module(module, "threading", import_module(module, "threading"));
    add_to_module(module, "dataclass", import_from(module, "dataclasses", "dataclass"));
    add_to_module(module, "Path", import_from(module, "pathlib", "Path"));
    add_to_module(module, "Any", import_from(module, "typing", "Any"));
    add_to_module(module, "paths", import_from(module, "tarnel", "paths"));
    Context context(module);
    // Goes through the `threading` global bound above, so the imports have to come first.
    add_to_module(module, "_LOCK",
                  call(getattr(context.global(Name::threading_module).get(), text("Lock").get()).get()));
    add_to_module(module, "SCHEMA", integer(1));
    for (const FunctionSpec &spec : layout_functions) {
      add_to_module(module, spec.name, new_function(module, spec));
    }
    add_to_module(module, "Mark", build_mark(module, context));
    for (const FunctionSpec &spec : store_functions) {
      add_to_module(module, spec.name, new_function(module, spec));
    }
    return 0;
  });
}

// Reports the references held in the state to the cycle collector. The state can still be null if
// collection happens before it is allocated, and Py_VISIT skips null slots.
int traverse_state(PyObject *module, visitproc visit, void *arg) {
  State *state = static_cast<State *>(PyModule_GetState(module));
  if (state == nullptr) {
    return 0;
  }
  Py_VISIT(state->function_type);
  for (PyObject *name : state->names) {
    Py_VISIT(name);
  }
  return 0;
}

int clear_state(PyObject *module) {
  State *state = static_cast<State *>(PyModule_GetState(module));
  if (state == nullptr) {
    return 0;
  }
  Py_CLEAR(state->function_type);
  // Iterates by reference so that Py_CLEAR nulls the slot itself; a second pass from free_state
  // after the collector's clear then finds nothing to release.
  for (PyObject *&name : state->names) {
    Py_CLEAR(name);
  }
  return 0;
}

void free_state(void *module) { clear_state(static_cast<PyObject *>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr},
};

// The positive state size gives each module object its own names and function type. The method
// table is null because exec_module adds the functions itself.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "marks",        module_doc,  sizeof(State), nullptr,
    module_slots,          traverse_state, clear_state, free_state,
};

// The interpreter's own object of a builtin the store calls; nullptr for a builtin function.
PyObject *own_builtin_object(Name name) {
  switch (name) {
    case Name::builtin_str: return reinterpret_cast<PyObject *>(&PyUnicode_Type);
    case Name::builtin_float: return reinterpret_cast<PyObject *>(&PyFloat_Type);
    case Name::builtin_bool: return reinterpret_cast<PyObject *>(&PyBool_Type);
    case Name::builtin_dict: return reinterpret_cast<PyObject *>(&PyDict_Type);
    case Name::builtin_memoryview: return reinterpret_cast<PyObject *>(&PyMemoryView_Type);
    case Name::builtin_os_error: return PyExc_OSError;
    case Name::builtin_key_error: return PyExc_KeyError;
    case Name::builtin_value_error: return PyExc_ValueError;
    // Covers `len`, `sum`, `round` and `isinstance`, which the caller identifies by their owner
    // and name instead.
    default: return nullptr;
  }
}

}  // namespace

Context::Builtin Context::builtin(Name name) const {
  Ref object = global(name);
  PyObject *expected = own_builtin_object(name);
  if (expected != nullptr) {
    // Compared before the move in the return, which would leave `object` empty.
    bool own = object.get() == expected;
    return {std::move(object), own};
  }
  // A builtin function is bound to the builtins module, the one whose namespace is the builtins.
  PyObject *self = PyCFunction_Check(object.get()) ? PyCFunction_GET_SELF(object.get()) : nullptr;
  // The name check matters as well as the owner: with `len` rebound to the builtin `sum`, the
  // owner matches but "sum" differs from "len", so `own` is false. A Python-level `len` has no C
  // self and fails at the first test.
  bool own =
      self != nullptr && PyModule_Check(self) && PyModule_GetDict(self) == PyEval_GetBuiltins() &&
      std::strcmp(reinterpret_cast<PyCFunctionObject *>(object.get())->m_ml->ml_name, text_of(name)) == 0;
  return {std::move(object), own};
}

Ref Context::global(Name name) const {
  PyObject *key = (*this)[name];
  PyObject *found = PyDict_GetItemWithError(namespace_, key);
  // Falls back to the builtins only on a genuine miss; an error raised by the lookup is kept and
  // thrown below.
  if (found == nullptr && !PyErr_Occurred()) {
    found = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    if (found == nullptr && !PyErr_Occurred()) {
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    }
  }
  if (found == nullptr) {
    throw PyError{};
  }
  // Both dictionary lookups return borrowed references, so the caller gets its own, which survives
  // a later rebinding of the name.
  return Ref::new_ref(found);
}

}  // namespace marks

PyMODINIT_FUNC PyInit_marks(void) { return PyModuleDef_Init(&marks::module_definition); }
