import os

import pytest


@pytest.fixture
def frame(marks, store):
    return marks.add_frame("p1", "a.png", b"img")


@pytest.mark.parametrize(
    ("points", "options"), [([], {"reviewed": True}), (None, {}), ((), {})], ids=["empty", "none", "tuple"]
)
def test_no_defect_button(marks, store, frame, points, options):
    assert marks.set_marks("p1", frame, points, **options) == {"points": [], "reviewed": True}
    assert store.document()["frames"][frame] == {"points": [], "reviewed": True}


def test_points_are_replaced_not_merged(marks, store, frame):
    marks.set_marks("p1", frame, [marks.Mark(1, 2), marks.Mark(3, 4, 5)])
    record = marks.set_marks("p1", frame, [marks.Mark(12.34, 0.25)])
    assert record == {"points": [{"x": 12.3, "y": 0.2, "r": 25.0}], "reviewed": True}
    assert marks.load("p1")["frames"][frame] == record


def test_reviewed_false_keeps_the_points_pending(marks, store, frame):
    record = marks.set_marks("p1", frame, iter([marks.Mark(1, 2)]), reviewed=False)
    assert record == {"points": [{"x": 1.0, "y": 2.0, "r": 25.0}], "reviewed": False}
    assert marks.summary("p1")["pending"] == 1


@pytest.mark.parametrize(("reviewed", "stored"), [(0, False), ("", False), (None, False), ("no", True), ([0], True)])
def test_reviewed_is_stored_as_a_bool(marks, store, frame, reviewed, stored):
    assert marks.set_marks("p1", frame, [], reviewed=reviewed)["reviewed"] is stored


def test_other_keys_of_the_record_and_other_records_are_kept(marks, store):
    store.write_frames({"a.png": {"note": "x", "reviewed": False}, "b.png": {"points": 5}})
    marks.set_marks("p1", "a.png", [])
    assert store.document()["frames"] == {
        "a.png": {"note": "x", "reviewed": True, "points": []},
        "b.png": {"points": 5},
    }


@pytest.mark.parametrize(
    ("name", "points", "error"),
    [
        ("b.png", [], KeyError),
        ("A.PNG", [], KeyError),
        ("a png", [], KeyError),
        ("a.png", [{"x": 1, "y": 2, "r": 3}], AttributeError),
        ("a.png", [object()], AttributeError),
        ("a.png", 5, TypeError),
    ],
)
def test_failed_set_marks_writes_nothing(marks, store, frame, name, points, error):
    before = store.marks_file.stat().st_mtime_ns, store.marks_file.read_bytes()
    with pytest.raises(error) as raised:
        marks.set_marks("p1", name, points)
    if error is KeyError:
        assert raised.value.args == (name,)
    assert (store.marks_file.stat().st_mtime_ns, store.marks_file.read_bytes()) == before
    assert not marks._LOCK.locked()


def test_set_marks_on_a_store_that_does_not_exist_creates_nothing(marks, store):
    with pytest.raises(KeyError):
        marks.set_marks("p1", "a.png", [])
    assert not store.bundle.exists()


def test_key_error_with_a_tuple_name_keeps_it_whole(marks, store, frame):
    with pytest.raises(KeyError) as raised:
        marks.set_marks("p1", ("a", "b"), [])
    assert raised.value.args == (("a", "b"),)


def test_delete_frame_removes_record_and_image(marks, store, frame):
    other = marks.add_frame("p1", "b.png", b"img")
    assert marks.delete_frame("p1", frame) is True
    assert marks.delete_frame("p1", frame) is False
    assert list(store.document()["frames"]) == [other]
    assert [p.name for p in store.frames.iterdir()] == [other]


def test_delete_frame_with_the_image_already_gone(marks, store, frame):
    (store.frames / frame).unlink()
    assert marks.delete_frame("p1", frame) is True
    assert store.document()["frames"] == {}


def test_delete_frame_of_an_unknown_name_writes_nothing(marks, store, frame):
    before = store.snapshot(), store.marks_file.stat().st_mtime_ns
    assert marks.delete_frame("p1", "zz.png") is False
    assert (store.snapshot(), store.marks_file.stat().st_mtime_ns) == before


def test_delete_frame_on_an_absent_store_creates_nothing(marks, store):
    assert marks.delete_frame("p1", "a.png") is False
    assert not store.bundle.exists()


@pytest.mark.parametrize("name", ["../outside.png", "/abs/outside.png", "..", ".", "", "sub/x.png", "a\\b"])
def test_delete_frame_never_unlinks_outside_the_frames_directory(marks, store, tmp_path, name):
    victim = tmp_path / "outside.png"
    victim.write_bytes(b"keep")
    name = name.replace("/abs", str(tmp_path))
    store.write_frames({name: {"points": [], "reviewed": True}, "a.png": {}}, images=["a.png"])
    before = store.snapshot()
    with pytest.raises(ValueError) as raised:
        marks.delete_frame("p1", name)
    assert raised.value.args == (f"path escapes the marking store: {name}",)
    assert victim.read_bytes() == b"keep"
    assert store.snapshot() == before


def test_delete_frame_keeps_the_record_when_the_image_cannot_be_removed(marks, store, frame, monkeypatch):
    def refuse(path, missing_ok=False):
        raise PermissionError(13, "in use", str(path))

    monkeypatch.setattr(type(store.frames), "unlink", refuse)
    with pytest.raises(PermissionError):
        marks.delete_frame("p1", frame)
    monkeypatch.undo()
    assert frame in store.document()["frames"]
    assert not marks._LOCK.locked()


def test_clear_counts_records_and_removes_every_file(marks, store):
    store.write_frames({"a.png": {}, "b.png": {}, "gone.png": {}}, images=["a.png", "b.png", "stray.png"])
    (store.bundle / "keep.txt").write_text("outside the frames directory")
    assert marks.clear("p1") == 3
    assert store.frames.is_dir() and list(store.frames.iterdir()) == []
    assert store.document() == {"schema": 1, "frames": {}}
    assert (store.bundle / "keep.txt").exists()


def test_clear_on_a_store_that_never_existed(marks, store):
    assert marks.clear("p1") == 0
    assert store.document() == {"schema": 1, "frames": {}}
    assert not store.frames.exists()


def test_clear_of_an_unusable_file_replaces_it(marks, store):
    store.bundle.mkdir(parents=True)
    store.marks_file.write_text("{broken")
    assert marks.clear("p1") == 0
    assert store.document() == {"schema": 1, "frames": {}}


def test_clear_stops_at_an_entry_it_cannot_remove(marks, store):
    store.write_frames({"a.png": {}}, images=["a.png"])
    (store.frames / "subdir").mkdir()
    with pytest.raises(OSError):
        marks.clear("p1")
    assert store.document()["frames"] == {"a.png": {}}
    assert not marks._LOCK.locked()


def test_clear_leaves_a_link_target_alone(marks, store, tmp_path):
    target = tmp_path / "target.png"
    target.write_bytes(b"keep")
    store.write_frames({}, images=[])
    os.symlink(target, store.frames / "link.png")
    marks.clear("p1")
    assert target.read_bytes() == b"keep" and list(store.frames.iterdir()) == []


CHANGES = {
    "add_frame": lambda m: m.add_frame("p1", "b.png", b"y"),
    "set_marks": lambda m: m.set_marks("p1", "a.png", []),
    "delete_frame": lambda m: m.delete_frame("p1", "a.png"),
    "clear": lambda m: m.clear("p1"),
}


@pytest.mark.parametrize("lock_file", ["dangling link", "directory"])
@pytest.mark.parametrize("name", CHANGES)
def test_a_lock_file_that_cannot_be_opened_is_raised_as_os_open_raises_it(
    marks, store, tmp_path, os_error, name, lock_file
):
    marks.add_frame("p1", "a.png", b"x")
    lock = store.bundle / "marks.json.lock"
    lock.unlink()
    if lock_file == "directory":
        lock.mkdir()
    else:
        lock.symlink_to(tmp_path / "missing" / "marks.json.lock")
    before = store.snapshot(), store.marks_file.stat().st_mtime_ns
    assert os_error(lambda: CHANGES[name](marks)) == os_error(lambda: os.open(lock, os.O_RDWR | os.O_CREAT))
    assert (store.snapshot(), store.marks_file.stat().st_mtime_ns) == before
    assert not marks._LOCK.locked()


@pytest.mark.parametrize("bundle", ["file", "missing parent"])
def test_an_edit_of_a_bundle_that_is_no_directory_finds_no_store(marks, store, bundle):
    store.bundle.parent.mkdir(parents=True)
    if bundle == "file":
        store.bundle.write_bytes(b"not a directory")
    with pytest.raises(KeyError) as missing:
        marks.set_marks("p1", "a.png", [])
    assert missing.value.args == ("a.png",)
    assert marks.delete_frame("p1", "a.png") is False
    assert sorted(p.name for p in store.bundle.parent.iterdir()) == (["dent"] if bundle == "file" else [])
