import copy
import inspect
import json
import pathlib
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import types
import typing
from dataclasses import dataclass

import pytest

import tarnel.paths
from reference import store as reference_store

MODULE = "tarnel.inspection.modules.dent.marks"

BOUND_IN_ORDER = [
    "json", "re", "threading", "dataclass", "Path", "Any", "paths", "_LOCK", "SCHEMA",
    "_safe_name", "bundle_dir", "frames_dir", "marks_path", "Mark",
    "_empty", "load", "_save", "add_frame", "set_marks", "delete_frame", "clear",
    "summary", "listing", "frame_path", "training_set",
]  # fmt: skip

FUNCTION_NAMES = [n for n in BOUND_IN_ORDER[9:] if n != "Mark"]

DOCSTRINGS = {
    "_safe_name": "파일시스템 예약문자만 치환. 한글은 살린다(`\\w` UNICODE).",
    "bundle_dir": None,
    "frames_dir": None,
    "marks_path": None,
    "_empty": None,
    "load": "저장소 전체를 읽는다. 없으면 빈 것.",
    "_save": "원자적 저장. 쓰다 죽어도 반쪽짜리 JSON 이 남지 않는다.",
    "add_frame": "프레임 한 장을 저장소에 넣는다. 반환은 저장된 이름(중복이면 뒤에 번호).\n\n"
    '    `reviewed=True` 는 "양품이라고 이미 알고 올린다" 는 뜻이다 — 양품 240장을 한 장씩\n'
    "    눌러 확인하게 만들면 아무도 안 쓴다.\n    ",
    "set_marks": "한 장의 좌표를 갈아 끼운다. `points=[]` + `reviewed=True` = '결함 없음' 버튼.",
    "delete_frame": None,
    "clear": "저장소를 통째로 비운다. 반환은 지운 프레임 수.",
    "summary": "진행 표시용 집계. **중단·재개가 되려면 이게 있어야 한다.**",
    "listing": "마킹 화면의 목록. 안 본 것이 먼저 오도록 정렬한다 — 그게 할 일이다.",
    "frame_path": "저장된 원본 경로. 이름 조작으로 저장소 밖을 못 가리키게 한다.",
    "training_set": "학습에 쓸 (이름, 경로, 좌표) — **검토 끝난 것만.**\n\n"
    "    안 본 장을 음성으로 섞으면 그 안의 결함이 '정상' 으로 학습된다. 조용히 틀리는 쪽이라\n"
    "    여기서 잘라 낸다.\n    ",
}

MODULE_DOC_LINES = [
    "결함 좌표 저장소 — 마킹 화면이 쓰고 학습이 읽는다.",
    "",
    "    {artifacts}/products/{품종}/dent/",
    "      marks.json      # 프레임별 좌표와 검토 여부",
    "      frames/         # 마킹 대상 원본 (라인 되먹임분 포함)",
    "",
    "## 왜 좌표만이 아니라 원본도 함께 두나",
    "",
    "브라우저가 들고 있던 파일 목록은 화면을 떠나면 사라진다. 좌표만 저장하면 **다시 학습할",
    "때마다 사람이 같은 폴더를 다시 골라야 하고**, 그 폴더가 옮겨졌으면 라벨이 통째로 죽는다.",
    "되먹임 루프(설계서 §6단계)에서 라인이 넣어 주는 프레임도 갈 곳이 필요하다.",
    "",
    "## `reviewed` 가 이 저장소의 핵심이다",
    "",
    "    reviewed=False  아직 안 본 장         → 학습에 **넣지 않는다**",
    "    reviewed=True, points=[]   봤는데 결함 없음  → 순수 음성 + 임계값 표본",
    "    reviewed=True, points=[…]  결함 있음        → 양성 + (그 밖은) 음성",
    "",
    "불량 138장 중 **32장(23%)은 결함이 반대편으로 돌아가 안 보였다.** 그걸 NG 라는 이유로",
    '양성 취급하면 "결함 없는 이미지 = 결함" 을 학습해 모델이 망가진다. 반대로 안 본 장을',
    '음성으로 쓰면 그 안의 결함이 "정상" 으로 학습된다. **둘 다 조용히 틀린다** — 그래서',
    "안 본 것과 보고 없다고 한 것을 자료구조에서 구분한다.",
]


def test_names_are_bound_in_order_to_the_host_objects(marks):
    own = [name for name in vars(marks) if not name.startswith("__")]
    assert own == BOUND_IN_ORDER
    assert marks.json is json and marks.re is re and marks.threading is threading
    assert marks.dataclass is dataclass and marks.Path is pathlib.Path and marks.Any is typing.Any
    assert marks.paths is tarnel.paths
    assert type(marks.SCHEMA) is int and marks.SCHEMA == 1
    assert type(marks._LOCK) is type(threading.Lock()) and not marks._LOCK.locked()


def test_module_docstring_is_exact(marks):
    assert marks.__doc__ == "\n".join(MODULE_DOC_LINES) + "\n"
    assert len(marks.__doc__) == 728


@pytest.mark.parametrize("name", FUNCTION_NAMES)
def test_function_surface_matches_its_plain_definition(marks, reference, name):
    # The plain store's functions are the published signatures written as Python, with
    # postponed (string) annotations.
    function, plain = getattr(marks, name), getattr(reference, name)
    assert inspect.isfunction(plain)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == MODULE
    assert function.__doc__ == DOCSTRINGS[name]
    assert all(type(text) is str for text in plain.__annotations__.values())
    assert function.__annotations__ == plain.__annotations__
    assert list(function.__annotations__) == list(plain.__annotations__)
    assert function.__kwdefaults__ == plain.__kwdefaults__
    assert function.__defaults__ is plain.__defaults__ is None
    assert inspect.signature(function) == inspect.signature(plain)
    assert str(inspect.signature(function)) == str(inspect.signature(plain))


def test_as_dict_is_a_method_of_mark(marks):
    method = marks.Mark.__dict__["as_dict"]
    assert method.__qualname__ == "Mark.as_dict" and method.__name__ == "as_dict"
    assert method.__doc__ is None and method.__module__ == MODULE
    assert method.__annotations__ == {"return": "dict[str, float]"}
    assert str(inspect.signature(marks.Mark(1, 2).as_dict)) == "() -> 'dict[str, float]'"
    assert marks.Mark.as_dict(marks.Mark(1, 2)) == {"x": 1.0, "y": 2.0, "r": 25.0}


@pytest.mark.parametrize("name", ["add_frame", "set_marks", "training_set"])
def test_help_shows_the_published_signatures(marks, name):
    import pydoc

    text = pydoc.render_doc(marks, renderer=pydoc.plaintext)
    # The signature as this interpreter's pydoc lays out the plain definition's (3.13 wraps long ones).
    plain = module_shaped_def(marks, name)
    plain.__doc__ = getattr(marks, name).__doc__
    assert pydoc.plaintext.indent(pydoc.plaintext.document(plain).rstrip()) in text
    assert "class Mark(builtins.object)" in text


WRONG_CALLS = [
    ("add_frame", ("p", "f", b"", True), {}),
    ("add_frame", ("p", "f", b"", True), {"reviewed": True}),
    ("add_frame", ("p",), {}),
    ("add_frame", (), {}),
    ("add_frame", ("p", "f", b""), {"colour": 1}),
    ("add_frame", ("p", "f", b""), {"product_id": "q"}),
    ("add_frame", ("p", "f", b"", 1, 2), {"reviewed": 1, "zz": 2}),
    ("set_marks", ("p", "n"), {}),
    ("set_marks", ("p", "n", [], False), {}),
    ("set_marks", (), {"name": "n"}),
    ("_empty", (1,), {}),
    ("_empty", (), {"x": 1}),
    ("clear", ("p", "q"), {}),
    ("clear", (), {}),
    ("_save", ("p",), {}),
    ("frame_path", ("p",), {"name": "n", "product_id": "p"}),
    ("load", (), {"product": "p"}),
]


@pytest.mark.parametrize(("name", "args", "kwargs"), WRONG_CALLS)
def test_wrong_calls_raise_the_type_error_of_a_plain_function(marks, reference, root, name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        getattr(reference, name)(*args, **kwargs)
    with pytest.raises(TypeError) as raised:
        getattr(marks, name)(*args, **kwargs)
    assert str(raised.value) == str(expected.value)
    assert not root.exists()


def test_method_called_with_extra_argument(marks):
    with pytest.raises(TypeError, match=r"^Mark\.as_dict\(\) takes 1 positional argument but 2 were given$"):
        marks.Mark(1, 2).as_dict(3)


def test_keyword_defaults_are_read_at_call_time(marks, store, monkeypatch):
    monkeypatch.setattr(marks.add_frame, "__kwdefaults__", {"reviewed": True})
    name = marks.add_frame("p1", "a.png", b"x")
    assert store.document()["frames"][name]["reviewed"] is True
    monkeypatch.setattr(marks.add_frame, "__kwdefaults__", None)
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'reviewed'"):
        marks.add_frame("p1", "a.png", b"x")


def test_valid_calls_by_keyword_and_with_none_points(marks, store):
    name = marks.add_frame(product_id="p1", filename="a.png", image_bytes=b"x", reviewed=False)
    assert marks.set_marks("p1", name, None) == {"points": [], "reviewed": True}
    assert marks.delete_frame(name=name, product_id="p1") is True


def test_functions_look_up_module_names_at_each_call(marks, root, monkeypatch, tmp_path):
    monkeypatch.setattr(marks, "bundle_dir", lambda product_id: tmp_path / "elsewhere" / product_id)
    assert marks.frames_dir("p1") == tmp_path / "elsewhere" / "p1" / "frames"
    assert marks.marks_path("p1") == tmp_path / "elsewhere" / "p1" / "marks.json"

    class Recorder:
        UNICODE = re.UNICODE

        @staticmethod
        def sub(pattern, replacement, text, flags):
            return f"<{pattern}|{replacement}|{text}|{flags == re.UNICODE}>"

    monkeypatch.setattr(marks, "re", Recorder)
    assert marks._safe_name("a b") == "<[^\\w.-]|_|a b|True>"
    monkeypatch.delattr(marks, "re")
    with pytest.raises(NameError, match="name 're' is not defined"):
        marks._safe_name("a")


def test_functions_take_part_in_garbage_collection(marks):
    import gc

    assert gc.is_tracked(marks.load)
    assert marks.__dict__ in gc.get_referents(marks.load) or marks in gc.get_referents(marks.load)


def module_shaped_def(marks, name):
    """A plain def of the same signature, with the module's namespace as its globals and its names."""
    reference = reference_store.Mark.as_dict if name == "Mark.as_dict" else getattr(reference_store, name)
    function = types.FunctionType(reference.__code__, vars(marks), reference.__name__)
    function.__qualname__ = name
    function.__module__ = MODULE
    function.__annotations__ = dict(reference.__annotations__)
    function.__kwdefaults__ = reference.__kwdefaults__
    return function


def owner_and_attribute(marks, name):
    return (marks.Mark, "as_dict") if name == "Mark.as_dict" else (marks, name)


def own_function(marks, name):
    owner, attribute = owner_and_attribute(marks, name)
    return vars(owner)[attribute]


ALL_FUNCTIONS = [*FUNCTION_NAMES, "Mark.as_dict"]


@pytest.mark.parametrize("name", ALL_FUNCTIONS)
def test_pickles_by_reference_to_the_bytes_of_a_def(marks, name, monkeypatch):
    function, reference = own_function(marks, name), module_shaped_def(marks, name)
    owner, attribute = owner_and_attribute(marks, name)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with monkeypatch.context() as patch:
            patch.setattr(owner, attribute, reference)
            expected = pickle.dumps(reference, protocol)
        assert pickle.dumps(function, protocol) == expected
        assert pickle.loads(expected) is function
    assert copy.deepcopy(function) is function and copy.copy(function) is function
    assert copy.deepcopy({"work": [function]})["work"][0] is function


@pytest.mark.parametrize(
    "rebind",
    [
        pytest.param(lambda owner, attribute, patch: patch.setattr(owner, attribute, len), id="name-rebound"),
        pytest.param(lambda owner, attribute, patch: patch.delattr(owner, attribute), id="name-removed"),
    ],
)
@pytest.mark.parametrize("name", ["load", "Mark.as_dict"])
def test_pickling_a_function_no_longer_at_its_name_fails_as_for_a_def(marks, name, rebind, monkeypatch):
    function, reference = own_function(marks, name), module_shaped_def(marks, name)
    owner, attribute = owner_and_attribute(marks, name)
    with monkeypatch.context() as patch:
        rebind(owner, attribute, patch)
        with pytest.raises(pickle.PicklingError) as expected:
            pickle.dumps(reference)
        with pytest.raises(pickle.PicklingError) as raised:
            pickle.dumps(function)
    assert str(raised.value).replace(repr(function), "<f>") == str(expected.value).replace(repr(reference), "<f>")


def test_pickling_follows_the_module_and_qualified_name_set_on_the_function(marks, monkeypatch):
    function = marks.load
    monkeypatch.setattr(function, "__qualname__", "decoder.JSONDecoder")
    function.__module__ = "json"
    try:
        with pytest.raises(pickle.PicklingError, match=r"it's not the same object as json\.decoder\.JSONDecoder"):
            pickle.dumps(function)
        monkeypatch.setattr(json, "decoder_load", function, raising=False)
        function.__qualname__ = "decoder_load"
        assert pickle.loads(pickle.dumps(function)) is function
    finally:
        function.__module__ = MODULE


def test_functions_run_in_spawned_worker_processes(marks, root):
    import concurrent.futures
    import multiprocessing

    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        paths = list(pool.map(marks.frame_path, ["p1", "p2"], ["a.png", "b.png"]))
    assert paths == [marks.frame_path("p1", "a.png"), marks.frame_path("p2", "b.png")]


@pytest.mark.parametrize("name", ALL_FUNCTIONS)
def test_type_hints_resolve_through_the_module_namespace_as_for_a_def(marks, name):
    function, reference = own_function(marks, name), module_shaped_def(marks, name)
    assert function.__globals__ is vars(marks)
    assert typing.get_type_hints(function) == typing.get_type_hints(reference)
    assert inspect.get_annotations(function, eval_str=True) == inspect.get_annotations(reference, eval_str=True)
    assert function.__annotations__ == reference.__annotations__
    assert all(type(text) is str for text in function.__annotations__.values())


def test_globals_is_read_only_as_on_a_def(marks):
    reference = module_shaped_def(marks, "load")
    for function in (reference, marks.load):
        with pytest.raises(AttributeError, match="^readonly attribute$"):
            function.__globals__ = {}
        with pytest.raises(AttributeError, match="^readonly attribute$"):
            del function.__globals__
    assert marks.load.__globals__ is vars(marks)


MODULE_ATTRIBUTE_CHANGES = [
    ("set a str", lambda f: setattr(f, "__module__", "elsewhere")),
    ("set a non-str", lambda f: setattr(f, "__module__", 7)),
    ("delete", lambda f: delattr(f, "__module__")),
    ("delete twice", lambda f: (delattr(f, "__module__"), delattr(f, "__module__"))),
    ("through the dict", lambda f: f.__dict__.update(__module__="shadow")),
]


@pytest.mark.parametrize(("change", "action"), MODULE_ATTRIBUTE_CHANGES, ids=[c for c, _ in MODULE_ATTRIBUTE_CHANGES])
def test_module_attribute_behaves_as_on_a_def(marks, change, action):
    assert type(type(marks.load).__module__) is str and type(marks.load).__module__ == MODULE
    spelled_at_run_time = "".join(["__module", "__"])  # not the interned name
    outcomes = []
    for function in (module_shaped_def(marks, "load"), marks.load):
        # Restored by hand: the attribute is a member, which static introspection cannot see here.
        saved = function.__module__, dict(vars(function))
        try:
            action(function)
            outcomes.append((function.__module__, getattr(function, spelled_at_run_time), dict(vars(function))))
        finally:
            function.__module__, function.__dict__ = saved
    assert outcomes[1] == outcomes[0]
    assert type(marks.load).__module__ == MODULE


def run_python(code: str, **env):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env or None
    )


def test_import_fails_with_the_import_error_of_a_missing_sibling():
    result = run_python(
        f"""
        import sys
        sys.modules["tarnel.paths"] = None
        try:
            import {MODULE}
        except ImportError as error:
            print(type(error).__name__, error)
        else:
            print("imported")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ModuleNotFoundError import of tarnel.paths halted; None in sys.modules"


def test_import_propagates_an_error_raised_by_the_sibling():
    result = run_python(
        f"""
        import sys
        class Loader:
            def create_module(self, spec): return None
            def exec_module(self, module): raise RuntimeError("sibling broken")
        import importlib.machinery, tarnel
        sys.modules.pop("tarnel.paths", None)
        if hasattr(tarnel, "paths"): del tarnel.paths
        class Finder:
            def find_spec(self, name, path, target=None):
                if name == "tarnel.paths":
                    return importlib.machinery.ModuleSpec(name, Loader())
        sys.meta_path.insert(0, Finder())
        try:
            import {MODULE}
        except RuntimeError as error:
            print(error)
        """
    )
    assert result.stdout.strip() == "sibling broken", result.stderr
