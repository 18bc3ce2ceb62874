import os
import re
import shutil
import string

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, precondition, rule

import tarnel.inspection.modules.dent.marks as marks

FIXTURES = settings(suppress_health_check=[HealthCheck.function_scoped_fixture], deadline=None)


@given(st.text())
def test_safe_name_is_the_unicode_substitution(name):
    expected = re.sub(r"[^\w.-]", "_", name, flags=re.UNICODE) or "frame"
    assert marks._safe_name(name) == expected
    assert all(c.isalnum() or c in "_.-" for c in expected)


names = st.lists(st.sampled_from(["a", ".", "/", "\\", " ", "..", "불", "\u0301", "\0", "inside.png"]), max_size=6).map(
    "".join
)


@FIXTURES
@given(name=names, links=st.lists(st.tuples(names, st.sampled_from(["inside", "outside", "up", "dangling"]))))
def test_frame_path_never_leaves_the_frames_directory(store, tmp_path, name, links):
    shutil.rmtree(store.frames, ignore_errors=True)
    store.frames.mkdir(parents=True)
    (store.frames / "inside.png").write_bytes(b"x")
    targets = {
        "inside": store.frames / "inside.png",
        "outside": tmp_path / "outside.png",
        "up": store.bundle,
        "dangling": tmp_path / "missing",
    }
    for link_name, target in links:
        safe = marks._safe_name(link_name)
        if safe not in (".", "..") and not (store.frames / safe).exists() and not (store.frames / safe).is_symlink():
            os.symlink(targets[target], store.frames / safe)
    root = store.frames.resolve()
    try:
        path = marks.frame_path("p1", name)
    except ValueError as error:
        assert error.args == (f"path escapes the marking store: {name}",)
    else:
        assert root in path.parents and path == path.resolve()


@FIXTURES
@given(
    content=st.one_of(st.binary(max_size=200), st.text(alphabet='{}[]",:0123456789.eE+-ntrufalsNI \\"').map(str.encode))
)
def test_load_of_arbitrary_bytes(store, content):
    store.bundle.mkdir(parents=True, exist_ok=True)
    store.marks_file.write_bytes(content)
    try:
        document = marks.load("p1")
    except (UnicodeDecodeError, RecursionError):
        return
    assert isinstance(document, dict) and "frames" in document


def test_load_of_deep_nesting_raises_recursion_error(store):
    store.bundle.mkdir(parents=True)
    store.marks_file.write_text("[" * 100_000 + "]" * 100_000)
    with pytest.raises(RecursionError):
        marks.load("p1")


filenames = st.text(alphabet=st.sampled_from(list(string.ascii_letters[:4]) + [".", " ", "불", "/"]), max_size=6)
points = st.lists(st.builds(marks.Mark, st.integers(-5, 700), st.floats(-5, 700, allow_nan=False)), max_size=3)


class StoreMachine(RuleBasedStateMachine):
    """Random sequences of changes, checked against a model of what each one must do."""

    def __init__(self):
        super().__init__()
        self.model: dict = {}
        marks.clear("p1")
        frames = marks.frames_dir("p1")
        for entry in frames.iterdir() if frames.exists() else []:
            entry.unlink()

    @rule(filename=filenames, image=st.binary(max_size=20), reviewed=st.booleans())
    def add(self, filename, image, reviewed):
        name = marks.add_frame("p1", filename, image, reviewed=reviewed)
        assert name not in self.model
        self.model[name] = {"points": [], "reviewed": reviewed}
        assert marks.frames_dir("p1").joinpath(name).read_bytes() == image

    @precondition(lambda self: self.model)
    @rule(data=st.data(), marked=points, reviewed=st.booleans())
    def review(self, data, marked, reviewed):
        name = data.draw(st.sampled_from(sorted(self.model)))
        record = marks.set_marks("p1", name, marked, reviewed=reviewed)
        self.model[name] = {"points": [m.as_dict() for m in marked], "reviewed": reviewed}
        assert record == self.model[name]

    @rule(data=st.data())
    def delete(self, data):
        name = data.draw(st.sampled_from(sorted(self.model) + ["absent.png"]))
        assert marks.delete_frame("p1", name) is (name in self.model)
        self.model.pop(name, None)

    @rule()
    def clear(self):
        assert marks.clear("p1") == len(self.model)
        self.model.clear()

    @invariant()
    def views_agree_with_the_model(self):
        assert marks.load("p1")["frames"] == self.model
        counts = marks.summary("p1")
        assert counts["total"] == counts["marked"] + counts["none"] + counts["pending"] == len(self.model)
        assert counts["trainable"] == sum(r["reviewed"] for r in self.model.values())
        rows = marks.listing("p1")
        assert [(r["reviewed"], r["name"]) for r in rows] == sorted((r["reviewed"], n) for n, r in self.model.items())
        training = marks.training_set("p1")
        assert [e[0] for e in training] == sorted(n for n, r in self.model.items() if r["reviewed"])
        assert all(path.exists() for _, path, _ in training)


def test_random_change_sequences(root):
    StoreMachine.TestCase.settings = settings(max_examples=40, stateful_step_count=25, deadline=None)
    StoreMachine.TestCase().runTest()
