"""Every operation, on its success path and on each error path, leaks no memory and no reference."""

import gc
import sys

import pytest

ROUNDS = 1000


class Args:
    """Arguments whose reference counts must come back unchanged."""

    product = "p1"
    image = b"\x89PNG" * 10
    escape = ".."


def cycle_frame(m):
    name = m.add_frame(Args.product, "a.png", Args.image, reviewed=True)
    m.set_marks(Args.product, name, [m.Mark(1, 2), m.Mark(3.25, 4)], reviewed=False)
    assert m.delete_frame(Args.product, name)


CASES = {
    "add-set-delete": (cycle_frame, None),
    "add-str-image": (lambda m: m.add_frame(Args.product, "a.png", "str"), TypeError),
    "add-reviewed-by-position": (lambda m: m.add_frame(Args.product, "a.png", Args.image, True), TypeError),
    "add-unknown-keyword": (lambda m: m.add_frame(Args.product, "a.png", Args.image, colour=1), TypeError),
    "set-missing-name": (lambda m: m.set_marks(Args.product, "zz.png", []), KeyError),
    "set-plain-dict": (lambda m: m.set_marks(Args.product, "keep.png", [{"x": 1}]), AttributeError),
    "set-missing-points": (lambda m: m.set_marks(Args.product, "keep.png"), TypeError),
    "delete-unknown": (lambda m: m.delete_frame(Args.product, "zz.png"), None),
    "delete-escape": (lambda m: m.delete_frame(Args.product, "../x"), ValueError),
    "clear-absent": (lambda m: m.clear("other"), None),
    "load": (lambda m: m.load(Args.product), None),
    "save": (lambda m: m._save("other", {"schema": 1, "frames": {"불": {"points": [], "reviewed": True}}}), None),
    "save-unserialisable": (lambda m: m._save("other", {"frames": {1j: 1}}), TypeError),
    "empty-with-argument": (lambda m: m._empty(1), TypeError),
    "summary": (lambda m: m.summary(Args.product), None),
    "listing": (lambda m: m.listing(Args.product), None),
    "summary-of-a-document-read-whole": (lambda m: m.summary("odd"), TypeError),
    "listing-of-a-document-read-whole": (lambda m: m.listing("odd"), None),
    "load-of-a-directory": (lambda m: m.load("directory"), None),
    "load-of-bytes-no-utf-8": (lambda m: m.load("undecodable"), UnicodeDecodeError),
    "training-set": (lambda m: m.training_set(Args.product), None),
    "frame-path": (lambda m: m.frame_path(Args.product, "불량 01.png"), None),
    "frame-path-escape": (lambda m: m.frame_path(Args.product, Args.escape), ValueError),
    "safe-name": (lambda m: m._safe_name("a b/c"), None),
    "as-dict": (lambda m: m.Mark(1.25, "2").as_dict(), None),
    "as-dict-bad": (lambda m: m.Mark("abc", 1).as_dict(), ValueError),
    "sibling-error": (lambda m: m.bundle_dir("../x"), ValueError),
}


def run(case, marks):
    operation, error = CASES[case]
    if error is None:
        operation(marks)
        return
    try:
        operation(marks)
    except error:
        pass
    else:
        raise AssertionError(f"{case} did not raise {error.__name__}")


@pytest.mark.parametrize("case", CASES)
def test_no_leak(marks, root, case):
    marks.add_frame("p1", "keep.png", b"x")
    marks.add_frame("p1", "seen.png", b"y", reviewed=True)
    marks.set_marks("p1", "seen.png", [marks.Mark(1, 2)])
    document = marks.load("p1")
    document["frames"]["../x"] = {"points": [], "reviewed": True}  # edited by hand
    marks._save("p1", document)
    files = {
        "odd": b'{"frames": {"a": {"points": [{"x": 1}]}, "a": {"points": 3, "reviewed": true}, "b": {}}}',
        "undecodable": b'{"frames": {"\xff": {}}}',
    }
    for product, content in files.items():
        (root / "products" / product / "dent").mkdir(parents=True)
        (root / "products" / product / "dent" / "marks.json").write_bytes(content)
    (root / "products" / "directory" / "dent" / "marks.json").mkdir(parents=True)
    for _ in range(200):
        run(case, marks)
    gc.collect()
    counts = [sys.getrefcount(v) for v in (Args.product, Args.image, Args.escape)]
    growth = []
    for _ in range(3):
        blocks = sys.getallocatedblocks()
        for _ in range(ROUNDS):
            run(case, marks)
        gc.collect()
        growth.append(sys.getallocatedblocks() - blocks)
    # Caches and free lists make single batches drift; a leak grows every batch by ROUNDS or more.
    assert min(growth) < ROUNDS // 10, growth
    assert [sys.getrefcount(v) for v in (Args.product, Args.image, Args.escape)] == counts
    assert list(marks.load("p1")["frames"]) == ["keep.png", "seen.png", "../x"]
