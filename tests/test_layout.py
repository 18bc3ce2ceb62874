import os
import re

import pytest


@pytest.mark.parametrize(
    ("name", "safe"),
    [
        ("불량 01.png", "불량_01.png"),
        ("a/b\\c:d*e?f.png", "a_b_c_d_e_f.png"),
        ('q"<>|.png', "q____.png"),
        ("ab-c_d.e", "ab-c_d.e"),
        ("", "frame"),
        ("   ", "___"),
        ("\t\n", "__"),
        (None, "None"),
        (7, "7"),
        (".", "."),
        ("..", ".."),
        ("../x", ".._x"),
        ("/etc/passwd", "_etc_passwd"),
        ("e\u0301.png", "e_.png"),
        ("한", "한"),
        ("ᄒ\u1161", "ᄒ\u1161"),
        ("Ωμέγα٣.png", "Ωμέγα٣.png"),
        ("a,b;c!(d)", "a_b_c__d_"),
        ("😀.png", "_.png"),
    ],
)
def test_safe_name(marks, name, safe):
    assert marks._safe_name(name) == safe


def test_safe_name_converts_the_name_before_it_looks_up_re(marks, monkeypatch):
    lookups = []

    class Re:
        UNICODE = re.UNICODE

        def __init__(self, suffix):
            self.suffix = suffix

        def __getattribute__(self, name):
            if not name.startswith("__"):  # the test's own tools may ask for __class__
                lookups.append(name)
            return object.__getattribute__(self, name)

        def sub(self, pattern, replacement, text, flags):
            return re.sub(pattern, replacement, text, flags=flags) + self.suffix

    class Name:
        def __init__(self, text):
            self.text = text

        def __str__(self):
            lookups.append("str")
            if self.text is None:
                raise LookupError("no text")
            monkeypatch.setattr(marks, "re", Re(" (rebound)"))
            return self.text

    monkeypatch.setattr(marks, "re", Re(" (before)"))
    with pytest.raises(LookupError):
        marks._safe_name(Name(None))
    assert lookups == ["str"]
    assert marks._safe_name(Name("a b")) == "a_b (rebound)"
    assert lookups == ["str", "str", "sub", "UNICODE", "suffix"]


def test_bundle_dir_passes_the_product_id_unchanged(marks, monkeypatch):
    seen = []

    class Sibling:
        @staticmethod
        def product_bundle_dir(*args, **kwargs):
            seen.append((args, kwargs))
            return "result"

    monkeypatch.setattr(marks, "paths", Sibling)
    product = object()
    assert marks.bundle_dir(product) == "result"
    assert seen == [((product, "dent"), {})]


def test_sibling_calls_per_function_and_nothing_created(marks, monkeypatch, tmp_path):
    calls = []

    class Sibling:
        @staticmethod
        def product_bundle_dir(product_id, module_name):
            calls.append(product_id)
            return tmp_path / "bundle"

    monkeypatch.setattr(marks, "paths", Sibling)
    counts = {}
    for name, args in [("bundle_dir", ("p",)), ("frames_dir", ("p",)), ("marks_path", ("p",)),
                       ("frame_path", ("p", "a.png"))]:  # fmt: skip
        calls.clear()
        getattr(marks, name)(*args)
        counts[name] = len(calls)
    assert counts == {"bundle_dir": 1, "frames_dir": 1, "marks_path": 1, "frame_path": 2}
    assert list(tmp_path.iterdir()) == []


def test_frame_path_resolves_safe_names_inside_the_frames_directory(marks, store):
    frames = store.frames.resolve()
    assert marks.frame_path("p1", "불량 01.png") == frames / "불량_01.png"
    assert marks.frame_path("p1", "") == frames / "frame"
    assert marks.frame_path("p1", "/etc/passwd") == frames / "_etc_passwd"
    assert marks.frame_path("p1", "../x") == frames / ".._x"
    assert marks.frame_path("p1", "a.png").is_absolute()
    assert not store.bundle.exists()


@pytest.mark.parametrize("name", [".", ".."])
def test_frame_path_refuses_the_directory_and_its_parent(marks, store, name):
    with pytest.raises(ValueError) as raised:
        marks.frame_path("p1", name)
    assert raised.value.args == (f"path escapes the marking store: {name}",)


def test_frame_path_message_formats_the_name_as_passed(marks, monkeypatch):
    monkeypatch.setattr(marks, "_safe_name", lambda name: "..")
    with pytest.raises(ValueError) as raised:
        marks.frame_path("p1", 4.5)
    assert raised.value.args == ("path escapes the marking store: 4.5",)


def test_frame_path_follows_links_and_refuses_those_leading_out(marks, store, tmp_path):
    store.frames.mkdir(parents=True)
    outside = tmp_path / "outside.png"
    outside.write_bytes(b"secret")
    (store.frames / "inner.png").write_bytes(b"img")
    os.symlink(outside, store.frames / "out.png")
    os.symlink(store.frames / "inner.png", store.frames / "alias.png")
    os.symlink(tmp_path, store.frames / "up")
    with pytest.raises(ValueError, match="path escapes the marking store: out.png"):
        marks.frame_path("p1", "out.png")
    with pytest.raises(ValueError):
        marks.frame_path("p1", "up")
    assert marks.frame_path("p1", "alias.png") == (store.frames / "inner.png").resolve()


def test_frame_path_propagates_sibling_errors(marks):
    with pytest.raises(ValueError, match="product id is not a plain path component"):
        marks.frame_path("../other", "a.png")
