"""Paths made and tested here are the ones pathlib itself would make and answer."""

import errno
import os
import pathlib
import sys

import pytest

NAMES = ["a.png", "불량_01.png", "..", "...", "a b", "x\x00y", "-", "_", "ab" * 100]


def same_path(made, expected):
    assert type(made) is type(expected)
    assert (made._drv, made._root, made._parts) == (expected._drv, expected._root, expected._parts)
    assert str(made) == str(expected) and made == expected and hash(made) == hash(expected)


def test_joined_paths_are_pathlibs_own(marks, store):
    same_path(marks.frames_dir("p1"), marks.bundle_dir("p1") / "frames")
    same_path(marks.marks_path("p1"), marks.bundle_dir("p1") / "marks.json")
    store.write_frames(
        {name: {"reviewed": True} for name in NAMES if "\x00" not in name and len(name) < 100},
        images=[name for name in NAMES if "\x00" not in name and name != ".." and len(name) < 100],
    )
    for name, path, _ in marks.training_set("p1"):
        same_path(path, marks.frames_dir("p1") / name)
        assert path._parts[-1] is sys.intern(name)


def test_store_paths_take_the_fast_paths(marks, store, python_calls):
    store.write_frames({"a.png": {"reviewed": True}, "b.png": {"reviewed": True}}, images=["a.png", "b.png"])
    run = python_calls(lambda: marks.training_set("p1"), pathlib.__file__)
    # marks_path joins through pathlib; the frames directories and image paths are joined here.
    assert run.count("_make_child") == 1 and "exists" not in run
    assert [e[0] for e in marks.training_set("p1")] == ["a.png", "b.png"]


@pytest.mark.parametrize("name", ["__truediv__", "_make_child", "exists"])
def test_patched_pathlib_is_honoured(marks, store, monkeypatch, name):
    store.write_frames({"a.png": {"reviewed": True}}, images=["a.png"])
    calls = []
    real = getattr(pathlib.PosixPath, name)

    def patched(self, *args):
        calls.append(name)
        return real(self, *args)

    monkeypatch.setattr(pathlib.PosixPath, name, patched)
    assert [e[0] for e in marks.training_set("p1")] == ["a.png"]
    assert calls


def test_a_patched_flavour_is_honoured(marks, store, monkeypatch):
    flavour = pathlib.PosixPath._flavour
    monkeypatch.setattr(flavour, "parse_parts", lambda parts: ("", "", ["moved"]), raising=False)
    assert marks.frames_dir("p1").name == "moved"


def test_an_image_path_too_long_raises_what_exists_raises(marks, store, os_error):
    too_long = "x" * 300 + ".png"
    store.write_frames({too_long: {"reviewed": True}})
    expected = os_error(lambda: (store.frames / too_long).exists())
    assert expected[0] is OSError and expected[2] == errno.ENAMETOOLONG
    assert os_error(lambda: marks.training_set("p1")) == expected
    assert os_error(lambda: marks.add_frame("p1", too_long, b"x")) == os_error(
        lambda: (store.frames / too_long.replace(".png", "_1.png")).exists()
    )


PATCHES = {
    "exists": (pathlib.PosixPath, "exists", lambda real, calls: lambda self: calls.append(self.name) or False),
    "/": (pathlib.PosixPath, "__truediv__", lambda real, calls: lambda self, key: calls.append(key) or real(self, key)),
    "ignored errnos": (pathlib, "_IGNORED_ERRNOS", lambda real, calls: ()),
    "os.stat": (os, "stat", lambda real, calls: lambda path, **options: calls.append(path) or real(path, **options)),
}


@pytest.mark.parametrize("patched", PATCHES)
def test_pathlib_patched_by_the_sibling_is_used_from_then_on(marks, plain_store, store, monkeypatch, patched):
    store.write_frames({n: {"reviewed": True} for n in ["a.png", "b.png", "c.png"]}, images=["a.png", "b.png"])
    target, name, make = PATCHES[patched]

    def outcome(implementation):
        sibling, calls, asked = implementation.paths, [], []

        class Sibling:
            @staticmethod
            def product_bundle_dir(product_id, module_name):
                asked.append(product_id)
                if len(asked) == 3:  # as the frames directory of the second frame is asked for
                    patch.setattr(target, name, make(getattr(target, name), calls))
                return sibling.product_bundle_dir(product_id, module_name)

        with monkeypatch.context() as patch:
            patch.setattr(implementation, "paths", Sibling)
            try:
                result = [entry[0] for entry in implementation.training_set("p1")]
            except OSError as error:
                result = type(error), error.args
        return result, [str(call) for call in calls]

    assert outcome(marks) == outcome(plain_store)
