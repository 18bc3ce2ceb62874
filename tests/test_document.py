import dataclasses
import json
import math

import pytest


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        ((1, 2), (1.0, 2.0, 25.0)),
        ((12.34, 0.25, 10), (12.3, 0.2, 10.0)),
        ((12.35, -0.04, 0.05), (12.3, -0.0, 0.1)),
        (("12.34", 5), (12.3, 5.0, 25.0)),
        ((b"7.77", True, 2**60), (7.8, 1.0, float(2**60))),
        ((math.inf, -math.inf, 1e300), (math.inf, -math.inf, 1e300)),
    ],
)
def test_as_dict_rounds_like_the_host(marks, args, expected):
    point = marks.Mark(*args).as_dict()
    assert list(point) == ["x", "y", "r"]
    assert all(type(value) is float for value in point.values())
    assert tuple(point.values()) == expected
    assert [math.copysign(1, v) for v in point.values()] == [math.copysign(1, v) for v in expected]


def test_as_dict_passes_nan_through(marks):
    assert math.isnan(marks.Mark(math.nan, 1).as_dict()["x"])


@pytest.mark.parametrize(("x", "error"), [("abc", ValueError), (None, TypeError), ([1], TypeError)])
def test_as_dict_propagates_conversion_errors(marks, x, error):
    with pytest.raises(error):
        marks.Mark(x, 1).as_dict()


def test_as_dict_missing_attribute(marks):
    point = marks.Mark(1, 2)
    del point.y
    with pytest.raises(AttributeError):
        point.as_dict()


def test_mark_is_a_plain_dataclass(marks):
    Mark = marks.Mark
    assert dataclasses.is_dataclass(Mark)
    assert [f.name for f in dataclasses.fields(Mark)] == ["x", "y", "r"]
    assert Mark.__annotations__ == {"x": "float", "y": "float", "r": "float"}
    assert Mark.__doc__ == "결함 하나. 좌표는 **창 좌표**다 (모듈 전체의 규약)."
    assert Mark.__module__ == "tarnel.inspection.modules.dent.marks" and Mark.__qualname__ == "Mark"
    assert Mark.__bases__ == (object,) and Mark.__match_args__ == ("x", "y", "r")
    assert Mark.r == 25.0
    assert repr(Mark(1.0, 2.0)) == "Mark(x=1.0, y=2.0, r=25.0)"
    assert Mark(1, 2) == Mark(1.0, 2.0, 25.0) and Mark(1, 2) != Mark(1, 2, 3)
    assert Mark(x="12.34", y=5).x == "12.34"
    with pytest.raises(TypeError):
        hash(Mark(1, 2))
    with pytest.raises(TypeError):
        Mark(1, 2) < Mark(2, 3)  # noqa: B015


def test_empty_documents_are_new_and_follow_schema(marks, monkeypatch):
    first, second = marks._empty(), marks._empty()
    assert first == {"schema": 1, "frames": {}} and list(first) == ["schema", "frames"]
    first["frames"]["a"] = 1
    assert second["frames"] == {}
    monkeypatch.setattr(marks, "SCHEMA", 2)
    assert marks._empty()["schema"] == 2


def test_load_of_an_absent_store_creates_nothing(marks, store):
    assert marks.load("p1") == {"schema": 1, "frames": {}}
    assert not store.bundle.exists()


@pytest.mark.parametrize(
    "content",
    [
        b"{not json",
        b"",
        b'\xef\xbb\xbf{"schema": 1, "frames": {}}',
        b"[1, 2]",
        b'"frames"',
        b'{"schema": 1}',
        b"null",
    ],
    ids=["invalid", "empty-file", "byte-order-mark", "array", "string", "no-frames", "null"],
)
def test_load_reports_an_unusable_file_as_empty_and_leaves_it(marks, store, content):
    store.bundle.mkdir(parents=True)
    store.marks_file.write_bytes(content)
    assert marks.load("p1") == {"schema": 1, "frames": {}}
    assert store.marks_file.read_bytes() == content


def test_load_of_a_directory_in_place_of_the_file(marks, store):
    store.marks_file.mkdir(parents=True)
    assert marks.load("p1") == {"schema": 1, "frames": {}}


def test_load_propagates_undecodable_bytes(marks, store):
    store.bundle.mkdir(parents=True)
    store.marks_file.write_bytes(b'{"frames": {"\xff": 1}}')
    with pytest.raises(UnicodeDecodeError):
        marks.load("p1")


@pytest.mark.parametrize(
    "document",
    [
        {"frames": None},
        {"frames": [1, 2], "schema": "x"},
        {"frames": {"a": 1}},
    ],
)
def test_load_returns_any_object_with_frames_unchanged(marks, store, document):
    store.write_document(document)
    assert marks.load("p1") == document


def test_save_writes_the_exact_form(marks, store):
    document = {
        "schema": 1,
        "frames": {"불량_01.png": {"points": [{"x": 1.0, "y": 12.3, "r": 25.0}], "reviewed": True}},
        "empty": {},
        "list": [],
        "numbers": [1e20, -0.0, math.nan, math.inf, 3],
        "text": 'quote " and \\ and \n',
    }
    marks._save("p1", document)
    expected = (
        "{\n"
        '  "schema": 1,\n'
        '  "frames": {\n'
        '    "불량_01.png": {\n'
        '      "points": [\n'
        "        {\n"
        '          "x": 1.0,\n'
        '          "y": 12.3,\n'
        '          "r": 25.0\n'
        "        }\n"
        "      ],\n"
        '      "reviewed": true\n'
        "    }\n"
        "  },\n"
        '  "empty": {},\n'
        '  "list": [],\n'
        '  "numbers": [\n'
        "    1e+20,\n"
        "    -0.0,\n"
        "    NaN,\n"
        "    Infinity,\n"
        "    3\n"
        "  ],\n"
        '  "text": "quote \\" and \\\\ and \\n"\n'
        "}"
    )
    assert store.marks_file.read_bytes() == expected.encode("utf-8")
    assert sorted(p.name for p in store.bundle.iterdir()) == ["marks.json"]


def test_round_trip_keeps_order_and_foreign_keys(marks, store):
    document = {"frames": {"b": {"reviewed": True}, "a": {}}, "owner": "line 3", "schema": 1}
    marks._save("p1", document)
    loaded = marks.load("p1")
    assert loaded == document and list(loaded) == ["frames", "owner", "schema"]
    assert list(loaded["frames"]) == ["b", "a"]


def test_document_without_schema_stays_without(marks, store):
    store.write_document({"frames": {}})
    marks._save("p1", marks.load("p1"))
    assert store.document() == {"frames": {}}


def test_stale_temporary_file_is_ignored_and_replaced(marks, store):
    store.write_document({"schema": 1, "frames": {"a": {}}})
    (store.bundle / "marks.json.tmp").write_text('{"frames": {"stale": {}}', encoding="utf-8")
    assert marks.load("p1")["frames"] == {"a": {}}
    marks._save("p1", {"schema": 1, "frames": {"b": {}}})
    assert store.document()["frames"] == {"b": {}}
    assert not (store.bundle / "marks.json.tmp").exists()


@pytest.mark.parametrize(
    ("data", "error"),
    [({"frames": {1j: 1}}, TypeError), ({"frames": object()}, TypeError)],
)
def test_failed_serialisation_leaves_the_file(marks, store, data, error):
    store.write_document({"schema": 1, "frames": {"a": {}}})
    before = store.snapshot()
    with pytest.raises(error):
        marks._save("p1", data)
    assert store.snapshot() == before


def test_cyclic_document_raises_value_error(marks, store):
    data = {"frames": {}}
    data["frames"]["self"] = data
    with pytest.raises(ValueError, match="Circular reference"):
        marks._save("p1", data)
    assert not store.marks_file.exists()


def test_save_and_load_use_the_module_json(marks, store, monkeypatch):
    class Recorder:
        JSONDecodeError = json.JSONDecodeError

        @staticmethod
        def dumps(data, **options):
            return json.dumps({"seen": sorted(options.items())})

        @staticmethod
        def loads(text):
            return {"frames": {}, "text": text}

    monkeypatch.setattr(marks, "json", Recorder)
    marks._save("p1", {})
    assert json.loads(store.marks_file.read_text()) == {"seen": [["ensure_ascii", False], ["indent", 2]]}
    assert marks.load("p1")["text"] == store.marks_file.read_text()
