import re

import pytest

WORKED_EXAMPLE = {
    "dog.png": {"points": [], "reviewed": True},
    "cat.png": {"points": [{"x": 1.0, "y": 1.0, "r": 25.0}, {"x": 2.0, "y": 2.0, "r": 25.0}], "reviewed": False},
    "ant.png": {"points": [{"x": 3.0, "y": 4.0, "r": 25.0}], "reviewed": True},
    "bee.png": {"points": [], "reviewed": False},
}


def test_empty_store(marks, store):
    result = marks.summary("p1")
    assert result == dict.fromkeys(["total", "marked", "none", "pending", "points", "trainable"], 0)
    assert list(result) == ["total", "marked", "none", "pending", "points", "trainable"]
    assert marks.listing("p1") == []
    assert not store.bundle.exists()


def test_worked_example(marks, store):
    store.write_frames(WORKED_EXAMPLE)
    result = marks.summary("p1")
    assert result == {"total": 4, "marked": 1, "none": 1, "pending": 2, "points": 3, "trainable": 2}
    assert all(type(v) is int for v in result.values())
    rows = marks.listing("p1")
    assert [r["name"] for r in rows] == ["bee.png", "cat.png", "ant.png", "dog.png"]
    assert [r["reviewed"] for r in rows] == [False, False, True, True]
    assert all(list(r) == ["name", "points", "reviewed"] for r in rows)
    assert rows[1]["points"] == WORKED_EXAMPLE["cat.png"]["points"]


@pytest.mark.parametrize(
    ("record", "counted_as", "row"),
    [
        ({}, "pending", ([], False)),
        ({"reviewed": 1, "points": [1]}, "marked", ([1], True)),
        ({"reviewed": "no", "points": []}, "none", ([], True)),
        ({"reviewed": "false"}, "none", ([], True)),
        ({"reviewed": 0, "points": [1, 2]}, "pending", ([1, 2], False)),
        ({"reviewed": None}, "pending", ([], False)),
        ({"reviewed": ""}, "pending", ([], False)),
        ({"reviewed": True, "points": None}, "none", ([], True)),
        ({"reviewed": True, "points": {}}, "none", ([], True)),
        ({"reviewed": [0], "points": "ab"}, "marked", ("ab", True)),
        ({"reviewed": 0.0, "extra": 1}, "pending", ([], False)),
    ],
)
def test_truth_tests(marks, store, record, counted_as, row):
    store.write_frames({"f.png": record})
    result = marks.summary("p1")
    assert {k: result[k] for k in ("marked", "none", "pending")} == {
        k: int(k == counted_as) for k in ("marked", "none", "pending")
    }
    points = record.get("points")
    assert result["points"] == (len(points) if points else 0)
    assert result["trainable"] == int(counted_as != "pending")
    assert marks.listing("p1") == [{"name": "f.png", "points": row[0], "reviewed": row[1]}]


def test_rows_are_the_callers_own(marks, store):
    store.write_frames({"a.png": {"reviewed": True}})
    first = marks.listing("p1")
    first[0]["points"].append("changed")
    assert marks.listing("p1")[0]["points"] == []


def test_names_sort_by_code_point_within_each_group(marks, store):
    names = ["frame_2.png", "frame_10.png", "가.png", "b.png", "B.png", "_x.png", "z.png"]
    frames = {n: {"reviewed": False} for n in names}
    frames["A.png"] = frames["0.png"] = {"reviewed": True}
    store.write_frames(frames)
    rows = marks.listing("p1")
    assert [r["name"] for r in rows] == [
        "B.png", "_x.png", "b.png", "frame_10.png", "frame_2.png", "z.png", "가.png", "0.png", "A.png"
    ]  # fmt: skip


class Backwards(str):
    def __lt__(self, other):
        return str.__gt__(self, other)


@pytest.mark.parametrize("names", [[3, 1, 2], [Backwards("a"), Backwards("c"), Backwards("b")], ["a", 1, "b"]])
def test_other_names_sort_as_list_sort_sorts_them(marks, monkeypatch, names):
    monkeypatch.setattr(marks, "load", lambda product_id: {"frames": {name: {} for name in names}})
    rows = [{"name": name, "points": [], "reviewed": False} for name in names]
    try:
        rows.sort(key=lambda row: (row["reviewed"], row["name"]))
    except TypeError as error:
        with pytest.raises(TypeError, match=re.escape(str(error))):
            marks.listing("p1")
    else:
        assert [row["name"] for row in marks.listing("p1")] == [row["name"] for row in rows]


@pytest.mark.parametrize(
    ("frames", "summary_error", "listing_error"),
    [
        ([1], AttributeError, AttributeError),
        (None, AttributeError, AttributeError),
        ({"a": 5}, AttributeError, AttributeError),
        ({"a": {"reviewed": True, "points": 3}}, TypeError, None),
        ({"a": {"reviewed": False, "points": True}}, TypeError, None),
    ],
)
def test_malformed_documents(marks, store, frames, summary_error, listing_error):
    store.write_document({"frames": frames})
    with pytest.raises(summary_error):
        marks.summary("p1")
    if listing_error:
        with pytest.raises(listing_error):
            marks.listing("p1")
    else:
        assert marks.listing("p1")[0]["points"] == frames["a"]["points"]


def test_error_order_follows_the_passes(marks, monkeypatch):
    class Record(dict):
        def __init__(self, fail_on):
            super().__init__(reviewed=True)
            self.fail_on = fail_on

        def get(self, key):
            if key == self.fail_on:
                raise LookupError(key)
            return super().get(key)

    class Frames(dict):
        def values(self):
            return [Record("points"), Record("reviewed")]

    monkeypatch.setattr(marks, "load", lambda product_id: {"frames": Frames()})
    with pytest.raises(LookupError, match="points"):
        marks.summary("p1")
