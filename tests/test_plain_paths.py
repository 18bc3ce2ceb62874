"""Paths made and tested here are the ones this interpreter's pathlib itself would make and answer."""

import errno
import os
import pathlib
import subprocess
import sys

import pytest

VERSION = sys.version_info[:2]
NAMES = ["a.png", "불량_01.png", "..", "...", "a b", "x\x00y", "-", "_", "ab" * 100, "é.png", "\U0001f600.png"]


def pathlib_module(name):
    """The module that holds `name` in this interpreter's pathlib (3.13 split it into a package)."""
    if VERSION >= (3, 13):
        return sys.modules[
            "pathlib._abc" if name in ("PathBase", "_ignore_error", "_IGNORED_ERRNOS") else "pathlib._local"
        ]
    return pathlib


def room(value):
    """The memory a str takes (its kind) and, on 3.11, a list's room."""
    return sys.getsizeof(value) if isinstance(value, str) or (isinstance(value, list) and VERSION < (3, 12)) else None


def state(path):
    """Every slot of `path` that is set, with its value and room: what pathlib has computed and kept
    in it."""
    names = [name for cls in type(path).__mro__ for name in getattr(cls, "__slots__", ())]
    return {
        name: (type(value), value, room(value)) for name in names if (value := getattr(path, name, state)) is not state
    }


def same_path(made, expected):
    assert type(made) is type(expected)
    assert state(made) == state(expected)
    assert str(made) == str(expected) and made == expected and hash(made) == hash(expected)
    assert state(made) == state(expected)


def test_joined_paths_are_pathlibs_own(marks, store):
    same_path(marks.frames_dir("p1"), marks.bundle_dir("p1") / "frames")
    same_path(marks.marks_path("p1"), marks.bundle_dir("p1") / "marks.json")
    store.write_frames(
        {name: {"reviewed": True} for name in NAMES if "\x00" not in name and len(name) < 100},
        images=[name for name in NAMES if "\x00" not in name and name != ".." and len(name) < 100],
    )
    entries = marks.training_set("p1")
    assert len(entries) == 8
    for name, path, _ in entries:
        expected = marks.frames_dir("p1") / name
        assert expected.exists()  # as training_set tests it, leaving what stat computes in it
        same_path(path, expected)


@pytest.mark.parametrize("form", ["{}", "/{}", "//{}", "{}/./x//", "relative", "{}/é", "{}/불량/\U0001f600"])
def test_image_paths_are_pathlibs_own_under_any_root(marks, root, monkeypatch, tmp_path, form):
    # Roots of every form pathlib joins and parses: "//" and "///", empty and "." parts, relative,
    # and parts of a wider kind than the names'.
    if form == "relative":
        monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TARNEL_ARTIFACTS", "rel/./x" if form == "relative" else form.format(tmp_path))
    # Two images: the second's str is made from what the first's parse kept of their directory.
    marks._save("p1", {"schema": 1, "frames": {"a.png": {"reviewed": True}, "b.png": {"reviewed": True}}})
    marks.frames_dir("p1").mkdir()
    for name in ("a.png", "b.png"):
        (marks.frames_dir("p1") / name).write_bytes(b"img")
    entries = marks.training_set("p1")
    assert [entry[0] for entry in entries] == ["a.png", "b.png"]
    for name, path, _ in entries:
        expected = marks.frames_dir("p1") / name
        assert expected.exists()
        same_path(path, expected)


class Text(str):
    pass


def training_set_with_a_changing_directory(marks, plain_store, root, monkeypatch, change_directory):
    """Compares the two stores' training sets where the frames directory is asked for again for
    each image and, from the second image on, `change_directory(directory)` gives it: one of its
    segments, parts or its root another object, or the directory itself changed."""
    frames = {name: {"reviewed": True} for name in ("a.png", "b.png", "c.png")}
    for directory, images in (("one", ["a.png", "b.png", "c.png"]), ("two", ["b.png"])):
        (root / directory / "frames").mkdir(parents=True)
        for name in images:
            (root / directory / "frames" / name).write_bytes(b"img")
    marks._save("p1", {"schema": 1, "frames": frames})

    def outcome(implementation):
        directory = pathlib.Path(str(root), "one", "frames")
        asked = []

        def frames_dir(product_id):
            asked.append(product_id)
            return directory if len(asked) == 1 else change_directory(directory)

        with monkeypatch.context() as patch:
            patch.setattr(implementation, "frames_dir", frames_dir)
            return [(name, path, state(path)) for name, path, _ in implementation.training_set("p1")]

    made, expected = outcome(marks), outcome(plain_store)
    assert [entry[:2] for entry in made] == [entry[:2] for entry in expected]
    for (_, path, kept), (_, expected_path, expected_kept) in zip(made, expected, strict=True):
        assert kept == expected_kept
        same_path(path, expected_path)
    return [path for _, path, _ in made]


@pytest.mark.skipif(VERSION < (3, 12), reason="3.12's and 3.13's paths keep the segments they were made from")
@pytest.mark.parametrize("change", ["equal str", "str subclass", "segments altered", "segment appended"])
def test_image_paths_after_their_directory_changes_are_pathlibs_own(marks, plain_store, root, monkeypatch, change):
    def change_directory(directory):
        first, *rest = directory._raw_paths
        if change == "equal str":
            return pathlib.Path("".join(list(first)), *rest)
        if change == "str subclass":
            return pathlib.Path(Text(first), *rest)
        if change == "segments altered":
            directory._raw_paths[1] = "".join(["tw", "o"])
        else:
            directory._raw_paths[:] = [first, "one", "frames/..", "..", "two", "frames"]
        return directory

    paths = training_set_with_a_changing_directory(marks, plain_store, root, monkeypatch, change_directory)
    assert all(part is sys.intern(part) for path in paths for part in path._tail_cached)


@pytest.mark.skipif(VERSION != (3, 11), reason="3.11's paths keep their drive, root and parsed parts")
@pytest.mark.parametrize("change", ["equal str", "str subclass", "part altered", "parts shortened", "root"])
def test_image_paths_after_their_directory_changes_are_pathlibs_own_311(marks, plain_store, root, monkeypatch, change):
    def change_directory(directory):
        parts = directory._parts
        if change == "equal str":
            parts[-2] = "".join(list(parts[-2]))
        elif change == "str subclass":
            parts[-2] = Text(parts[-2])
        elif change == "part altered":
            parts[-2] = "".join(["tw", "o"])
        elif change == "parts shortened":
            parts[-2:] = ["two"]
            parts.append("frames")
        else:
            directory._root = parts[0] = "".join(["/", "/"])
        return directory

    training_set_with_a_changing_directory(marks, plain_store, root, monkeypatch, change_directory)


@pytest.mark.skipif(VERSION != (3, 11), reason="3.11's pathlib parses a joined name into sys.intern(name)")
def test_joined_names_are_interned_as_pathlib_311_does(marks, store):
    store.write_frames({"a.png": {"reviewed": True}}, images=["a.png"])
    ((name, path, _),) = marks.training_set("p1")
    assert path._parts[-1] is sys.intern(name)


@pytest.mark.skipif(VERSION < (3, 12), reason="3.12's and 3.13's pathlib keep the joined str itself")
def test_joined_names_are_kept_as_pathlib_312_does(marks, store):
    store.write_frames({"a.png": {"reviewed": True}}, images=["a.png"])
    ((name, path, _),) = marks.training_set("p1")
    assert path._raw_paths[-1] is name


def test_store_paths_take_the_fast_paths(marks, store, python_calls, pathlib_files):
    store.write_frames({"a.png": {"reviewed": True}, "b.png": {"reviewed": True}}, images=["a.png", "b.png"])
    run = python_calls(lambda: marks.training_set("p1"), pathlib_files)
    # marks_path joins through pathlib; the frames directories and image paths are joined here,
    # and the image paths' strings made here.
    assert run.count("__truediv__") == 1 and "exists" not in run and "stat" not in run
    assert run.count("__str__") <= 1
    assert [e[0] for e in marks.training_set("p1")] == ["a.png", "b.png"]


def outcome(action):
    try:
        return action()
    except OSError as error:
        return type(error), error.args


@pytest.mark.parametrize("arrange", ["missing", "loop", "too long", "frames is a file", "present"])
def test_image_tests_answer_as_pathlib_exists(marks, store, arrange):
    name = "a" * 300 if arrange == "too long" else "a.png"
    store.write_frames({name: {"reviewed": True}}, images=[name] if arrange == "present" else [])
    if arrange == "loop":
        os.symlink(name, store.frames / name)
    if arrange == "frames is a file":
        store.frames.rmdir()
        store.frames.write_bytes(b"")

    def reference():
        return [name] if (marks.frames_dir("p1") / name).exists() else []

    assert outcome(lambda: [e[0] for e in marks.training_set("p1")]) == outcome(reference)


def test_an_image_path_too_long_raises_what_exists_raises(marks, store, os_error):
    too_long = "x" * 300 + ".png"
    store.write_frames({too_long: {"reviewed": True}})
    expected = os_error(lambda: (store.frames / too_long).exists())
    assert expected[0] is OSError and expected[2] == errno.ENAMETOOLONG
    assert os_error(lambda: marks.training_set("p1")) == expected
    assert os_error(lambda: marks.add_frame("p1", too_long, b"x")) == os_error(
        lambda: (store.frames / too_long.replace(".png", "_1.png")).exists()
    )


@pytest.mark.parametrize("wrapper", [staticmethod, classmethod])
def test_a_pathlib_method_wrapped_otherwise_is_called_as_it_is(marks, plain_store, store, monkeypatch, wrapper):
    # pathlib's own exists(), but called without the path, or with its class, as the wrapper says.
    store.write_frames({"a.png": {"reviewed": True}}, images=["a.png"])

    def outcome(implementation):
        with monkeypatch.context() as patch:  # only around the call: pytest's own paths exist()
            patch.setattr(pathlib.PosixPath, "exists", wrapper(pathlib.Path.exists))
            try:
                return implementation.training_set("p1")
            except Exception as error:  # noqa: BLE001 - compared with what the plain store raises
                return type(error), str(error)

    expected = outcome(plain_store)
    assert expected[0] is TypeError
    assert outcome(marks) == expected


# In a child, since MARKS_WITHOUT_FAST_PATHS is read at import: load() after `method` of the path
# type is patched to a wrapper of itself, printing how often pathlib's own exists() ran.
EXISTS_THROUGH_PATCHED_STR = """
import os, pathlib, sys, tempfile
os.environ["TARNEL_ARTIFACTS"] = tempfile.mkdtemp()
import tarnel.inspection.modules.dent.marks as marks

marks.add_frame("p", "a.png", b"x")
expected = marks.load("p")
original = getattr(pathlib.PosixPath, sys.argv[1])
setattr(pathlib.PosixPath, sys.argv[1], lambda self: original(self))
pathlib_files = tuple(module.__file__ for name, module in list(sys.modules.items()) if name.startswith("pathlib"))
exists_calls = []

def profile(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "exists" and frame.f_code.co_filename.startswith(pathlib_files):
        exists_calls.append(1)

sys.setprofile(profile)
loaded = marks.load("p")
sys.setprofile(None)
assert loaded == expected
print(len(exists_calls))
"""


@pytest.mark.parametrize("fast_paths_off", ["", "path_text"])
@pytest.mark.parametrize("method", ["__fspath__", "__str__"])
def test_exists_asks_pathlib_once_the_str_is_made_otherwise(fast_paths_off, method):
    # stat makes the path's str: exists() may lean on the str's judgement of __fspath__ and __str__
    # only where that judged them, and never with the str's own fast path turned off.
    environment = {**os.environ, "MARKS_WITHOUT_FAST_PATHS": fast_paths_off}
    result = subprocess.run(
        [sys.executable, "-c", EXISTS_THROUGH_PATCHED_STR, method],
        capture_output=True,
        text=True,
        env=environment,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) == 1
