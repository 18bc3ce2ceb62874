"""Documents nested deeper than the recursion depth left to the caller: every operation raises
what json.loads and the indented json.dumps raise there (on the versions where they count the
limit), and leaves the store as the plain store leaves it."""

import json
import sys

import pytest

PRODUCT = "p1"


def nested_list(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def with_frames_left(frames_left, action):
    """`action()`, called where `frames_left` more frames reach the recursion limit."""

    def depth():
        frame, count = sys._getframe(), 0
        while frame is not None:
            frame, count = frame.f_back, count + 1
        return count

    def descend(remaining):
        return descend(remaining - 1) if remaining > 0 else action()

    return descend(sys.getrecursionlimit() - frames_left - depth() - 1)


OPERATIONS = {
    "load": lambda store, document: store.load(PRODUCT),
    "summary": lambda store, document: store.summary(PRODUCT),
    "listing": lambda store, document: store.listing(PRODUCT),
    "training_set": lambda store, document: store.training_set(PRODUCT),
    "add_frame": lambda store, document: store.add_frame(PRODUCT, "new.png", b"img"),
    "set_marks": lambda store, document: store.set_marks(PRODUCT, "b.png", [store.Mark(1.0, 2.0)]),
    "delete_frame": lambda store, document: store.delete_frame(PRODUCT, "b.png"),
    "_save": lambda store, document: store._save(PRODUCT, document),
}


def outcome(store, operation, document, frames_left):
    try:
        result = with_frames_left(frames_left, lambda: OPERATIONS[operation](store, document))
    except RecursionError as error:
        return "raised", str(error), store._LOCK.locked()
    return "returned", repr(result), store._LOCK.locked()


@pytest.mark.parametrize(
    ("frames_left", "nesting"),
    [
        pytest.param(60, 150, id="deeper than the frames left"),
        pytest.param(60, 40, id="left to json, within the frames left"),
        pytest.param(60, 20, id="within the frames left"),
        pytest.param(400, 150, id="far from the limit"),
    ],
)
@pytest.mark.parametrize("operation", OPERATIONS)
def test_nesting_against_the_recursion_limit(marks, plain_store, store, operation, frames_left, nesting):
    frames = {
        "a.png": {"points": [], "reviewed": True, "deep": nested_list(nesting)},
        "b.png": {"points": [{"x": 1.0, "y": 2.0, "r": 25.0}], "reviewed": True},
    }
    store.write_frames(frames, images=frames)
    arranged = store.snapshot()
    document = json.loads(store.marks_file.read_text(encoding="utf-8"))

    expected = outcome(plain_store, operation, document, frames_left)
    expected_files = store.snapshot()
    for path in store.bundle.rglob("*"):
        if path.is_file() and path.name != "marks.json.lock":
            path.unlink()
    store.write_frames(frames, images=frames)
    assert store.snapshot() == arranged

    assert outcome(marks, operation, document, frames_left) == expected
    assert store.snapshot() == expected_files
