import json
import os
import threading

import pytest


def test_first_upload_creates_the_store(marks, store):
    assert marks.add_frame("p1", "a.png", b"\x89PNG bytes") == "a.png"
    assert (store.frames / "a.png").read_bytes() == b"\x89PNG bytes"
    assert store.document() == {"schema": 1, "frames": {"a.png": {"points": [], "reviewed": False}}}
    assert list(store.document()["frames"]["a.png"]) == ["points", "reviewed"]


def test_repeated_uploads_are_numbered_and_keep_their_bytes(marks, store):
    names = [marks.add_frame("p1", "a.png", bytes([i])) for i in range(12)]
    assert names == ["a.png"] + [f"a_{n}.png" for n in range(1, 12)]
    assert [(store.frames / n).read_bytes() for n in names] == [bytes([i]) for i in range(12)]
    assert list(store.document()["frames"]) == names


@pytest.mark.parametrize(
    ("filename", "expected"),
    [
        ("불량 01.png", ["불량_01.png", "불량_01_1.png", "불량_01_2.png"]),
        ("scan", ["scan", "scan_1.png", "scan_2.png"]),
        ("a_1.png", ["a_1.png", "a_1_1.png", "a_1_2.png"]),
        ("x.tar.gz", ["x.tar.gz", "x.tar_1.gz", "x.tar_2.gz"]),
        (".png", [".png", "_1.png", "_2.png"]),
        ("frame.", ["frame.", "frame_1.", "frame_2."]),
        ("A.PNG", ["A.PNG", "A_1.PNG", "A_2.PNG"]),
        ("", ["frame", "frame_1.png", "frame_2.png"]),
        (".", ["_1.", "_2.", "_3."]),
        ("..", ["._1.", "._2.", "._3."]),
    ],
)
def test_names_and_numbering(marks, store, filename, expected):
    assert [marks.add_frame("p1", filename, b"x") for _ in expected] == expected
    assert sorted(p.name for p in store.frames.iterdir()) == sorted(expected)


def test_unnumbered_names_do_not_collide_with_numbered_ones(marks, store):
    assert marks.add_frame("p1", "a_1.png", b"1") == "a_1.png"
    assert [marks.add_frame("p1", "a.png", b"x") for _ in range(3)] == ["a.png", "a_2.png", "a_3.png"]


def test_korean_name_is_stored_unescaped(marks, store):
    marks.add_frame("p1", "불량 01.png", b"x")
    assert '"불량_01.png"' in store.marks_file.read_text(encoding="utf-8")


@pytest.mark.parametrize(
    "arrange",
    [
        lambda s: (s.frames / "b.png").write_bytes(b"stray"),
        lambda s: (s.frames / "b.png").mkdir(),
        lambda s: s.write_frames({"b.png": {"points": [], "reviewed": True}}),
    ],
    ids=["stray-file", "directory", "record-without-file"],
)
def test_a_name_is_taken_by_a_file_or_by_a_record(marks, store, arrange):
    store.frames.mkdir(parents=True)
    arrange(store)
    assert marks.add_frame("p1", "b.png", b"new") == "b_1.png"
    assert (store.frames / "b_1.png").read_bytes() == b"new"


@pytest.mark.parametrize(
    ("reviewed", "stored"), [(True, True), (1, True), ("yes", True), (0, False), ("", False), (None, False)]
)
def test_reviewed_is_stored_by_truth_value(marks, store, reviewed, stored):
    marks.add_frame("p1", "a.png", b"x", reviewed=reviewed)
    assert store.document()["frames"]["a.png"] == {"points": [], "reviewed": stored}


@pytest.mark.parametrize("image", [bytearray(b"ab"), memoryview(b"ab")])
def test_bytes_like_images(marks, store, image):
    marks.add_frame("p1", "a.png", image)
    assert (store.frames / "a.png").read_bytes() == b"ab"


def test_a_str_image_adds_nothing(marks, store):
    with pytest.raises(TypeError, match="a bytes-like object is required"):
        marks.add_frame("p1", "a.png", "not bytes")
    assert list(store.frames.iterdir()) == []
    assert not store.marks_file.exists()
    assert not marks._LOCK.locked()


def test_reviewed_by_position_changes_nothing(marks, store):
    with pytest.raises(TypeError):
        marks.add_frame("p1", "a.png", b"x", True)
    assert not store.bundle.exists()


def test_failed_truth_test_leaves_the_image_without_record(marks, store):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("undecided")

    with pytest.raises(RuntimeError, match="undecided"):
        marks.add_frame("p1", "a.png", b"x", reviewed=Undecided())
    assert (store.frames / "a.png").read_bytes() == b"x"
    assert not store.marks_file.exists()
    assert marks.add_frame("p1", "a.png", b"y") == "a_1.png"


@pytest.mark.parametrize(("frames", "images"), [(None, []), ([], ["a.png"])])
def test_malformed_frames_value(marks, store, frames, images):
    store.write_document({"schema": 1, "frames": frames})
    with pytest.raises(TypeError):
        marks.add_frame("p1", "a.png", b"x")
    assert store.document() == {"schema": 1, "frames": frames}
    assert [p.name for p in store.frames.iterdir()] == images


@pytest.mark.parametrize(
    "content",
    [b"{broken", b"[]", b'{"schema": 1}', b"\xef\xbb\xbf{}"],
    ids=["invalid", "array", "no-frames", "byte-order-mark"],
)
def test_an_unusable_marks_file_is_never_overwritten(marks, store, content):
    store.bundle.mkdir(parents=True)
    store.marks_file.write_bytes(content)
    with pytest.raises(ValueError, match="marks file is unusable and will not be overwritten") as raised:
        marks.add_frame("p1", "a.png", b"x")
    assert str(store.marks_file) in str(raised.value)
    if content in (b"{broken", b"\xef\xbb\xbf{}"):
        assert isinstance(raised.value.__cause__, json.JSONDecodeError)
    assert store.marks_file.read_bytes() == content
    assert not store.frames.exists()
    assert marks.load("p1") == {"schema": 1, "frames": {}}


def test_an_unreadable_marks_file_is_never_overwritten(marks, store):
    store.marks_file.mkdir(parents=True)
    with pytest.raises(ValueError, match="unusable") as raised:
        marks.add_frame("p1", "a.png", b"x")
    assert isinstance(raised.value.__cause__, OSError)
    assert not store.frames.exists()


def test_a_valid_empty_store_is_used(marks, store):
    store.write_document({"schema": 7, "frames": {}, "extra": [1]})
    marks.add_frame("p1", "a.png", b"x")
    assert store.document() == {"schema": 7, "frames": {"a.png": {"points": [], "reviewed": False}}, "extra": [1]}


@pytest.mark.parametrize("target", ["missing-outside.png", "outside.png"])
def test_links_in_the_frames_directory_are_never_written_through(marks, store, tmp_path, target):
    outside = tmp_path / target
    if target == "outside.png":
        outside.write_bytes(b"keep")
    store.frames.mkdir(parents=True)
    os.symlink(outside, store.frames / "a.png")
    assert marks.add_frame("p1", "a.png", b"new") == "a_1.png"
    assert os.readlink(store.frames / "a.png") == str(outside)
    assert outside.read_bytes() == b"keep" if target == "outside.png" else not outside.exists()
    assert (store.frames / "a_1.png").read_bytes() == b"new"


def test_a_file_created_behind_the_check_is_not_overwritten(marks, store, monkeypatch):
    real_exists = type(store.frames).exists

    def exists_but_then_appears(path):
        found = real_exists(path)
        if path.name == "a.png" and not found:
            path.write_bytes(b"other process")
        return found

    monkeypatch.setattr(type(store.frames), "exists", exists_but_then_appears)
    with pytest.raises(FileExistsError):
        marks.add_frame("p1", "a.png", b"mine")
    monkeypatch.undo()
    assert (store.frames / "a.png").read_bytes() == b"other process"
    assert not store.marks_file.exists()


def test_threads_uploading_one_name_get_distinct_names(marks, store):
    barrier = threading.Barrier(8)
    names = []

    def upload(index):
        barrier.wait()
        names.append(marks.add_frame("p1", "same.png", bytes([index])))

    threads = [threading.Thread(target=upload, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(names) == sorted(["same.png"] + [f"same_{n}.png" for n in range(1, 8)])
    assert sorted(store.document()["frames"]) == sorted(names)
    assert sorted((store.frames / n).read_bytes() for n in names) == [bytes([i]) for i in range(8)]


def test_a_passing_read_error_in_load_loses_no_record(marks, store, monkeypatch):
    marks.add_frame("p1", "a.png", b"x", reviewed=True)
    monkeypatch.setattr(marks, "load", lambda product_id: marks._empty())
    assert marks.add_frame("p1", "b.png", b"y") == "b.png"
    assert store.document()["frames"] == {
        "a.png": {"points": [], "reviewed": True},
        "b.png": {"points": [], "reviewed": False},
    }


def test_a_rebound_load_that_gives_no_frames_never_empties_an_unusable_file(marks, store, monkeypatch):
    store.bundle.mkdir(parents=True)
    store.marks_file.write_bytes(b"{broken")
    monkeypatch.setattr(marks, "load", lambda product_id: {"schema": 1, "frames": {}})
    with pytest.raises(ValueError, match="marks file is unusable and will not be overwritten"):
        marks.add_frame("p1", "a.png", b"x")
    assert store.marks_file.read_bytes() == b"{broken" and not store.frames.exists()
