"""An upload of a name the store already has walks the numbered names `stem_1.ext`, `stem_2.ext`, ...
past every record and directory entry: the name it takes, the str it returns and the marks file
it writes are the plain store's, whether the frames are read from the writer's text or built."""

import json
import os
import signal
import sys

import pytest

from tests.test_in_place import Twins, text_of


def numbered(stem, extension, numbers):
    """`stem.extension` for 0 in `numbers`, and `stem_n.extension` for each other n."""
    return [f"{stem}.{extension}" if n == 0 else f"{stem}_{n}.{extension}" for n in numbers]


def upload(filename):
    """The upload's name, with its type and size: equal sizes of equal strs mean equal kinds."""

    def change(store):
        name = store.add_frame("p1", filename, b"new")
        return name, type(name), sys.getsizeof(name)

    return change


FORMS = {
    "writer's text": lambda document: text_of(document).encode(),
    "compact": lambda document: json.dumps(document, ensure_ascii=False).encode(),
}

# filename, the records' names, the directory's files and dangling links, the name expected.
WALKS = {
    "ASCII": ("frame.png", numbered("frame", "png", range(5)), [], [], "frame_5.png"),
    "latin-1 stem": ("é.png", numbered("é", "png", range(3)), [], [], "é_3.png"),
    "two-byte stem": ("불량.png", numbered("불량", "png", range(3)), [], [], "불량_3.png"),
    "four-byte stem": ("𝔣.png", numbered("𝔣", "png", range(3)), [], [], "𝔣_3.png"),
    "latin-1 extension": ("a.é", numbered("a", "é", range(3)), [], [], "a_3.é"),
    "two-byte extension": ("a.불", numbered("a", "불", range(3)), [], [], "a_3.불"),
    "four-byte extension": ("a.𝔭", numbered("a", "𝔭", range(3)), [], [], "a_3.𝔭"),
    "no dot": ("scan", ["scan", "scan_1.png", "scan_2.png"], [], [], "scan_3.png"),
    "dot at the start": (".png", [".png", "_1.png"], [], [], "_2.png"),
    "dot at the end": ("frame.", ["frame.", "frame_1."], [], [], "frame_2."),
    "a gap": ("frame.png", numbered("frame", "png", [0, 1, 2, 4, 5]), [], [], "frame_3.png"),
    "a file": ("frame.png", numbered("frame", "png", range(3)), ["frame_3.png"], [], "frame_4.png"),
    "a dangling link": ("frame.png", numbered("frame", "png", range(3)), [], ["frame_3.png"], "frame_4.png"),
    "near misses": (
        "frame.png",
        ["frame.png", "frame_01.png", "frame_1.PNG", "frame_1.png.bak", "frame_1_.png", "frame_1.pn", "xframe_1.png"],
        [],
        [],
        "frame_1.png",
    ),
    "a long walk to a gap, past near misses of it": (
        "frame.png",
        numbered("frame", "png", [n for n in range(2000) if n != 1200])
        + ["frame_01200.png", "frame_1200.PNG", "frame_1200.png.bak", "frame_+1200.png", "frame_1200_.png"],
        [],
        [],
        "frame_1200.png",
    ),
    "a long walk past the records into files": (
        "frame.png",
        numbered("frame", "png", range(1000)),
        numbered("frame", "png", range(1000, 1005)),
        [],
        "frame_1005.png",
    ),
    "a long walk past gaps, files, links and near misses": (
        "frame.png",
        numbered("frame", "png", [0, *range(1, 700), *range(701, 1500), *range(1502, 3000)])
        + ["frame_0700.png", "frame_1500.PNG", "frame_3001.png"],
        ["frame_700.png", "frame_1501.png"],
        ["frame_1500.png"],
        "frame_3000.png",
    ),
}


@pytest.fixture
def twins(marks, plain_store, tmp_path, monkeypatch):
    return Twins(marks, plain_store, tmp_path, monkeypatch)


def arrange(twins, content, files, links):
    twins.write(content, images=files)
    for side in twins.stores:
        for name in links:
            os.symlink(twins.root / "missing", twins.bundle(side) / "frames" / name)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(("filename", "records", "files", "links", "expected"), WALKS.values(), ids=WALKS)
def test_an_upload_takes_the_plain_stores_numbered_name(twins, form, filename, records, files, links, expected):
    frames = {name: {"points": [], "reviewed": n % 2 == 0} for n, name in enumerate(records)}
    arrange(twins, FORMS[form]({"schema": 1, "frames": frames}), files, links)
    (_, (name, kind, _)), content = twins.check(upload(filename))
    assert (name, kind) == (expected, str)
    assert list(json.loads(content)["frames"]) == [*records, expected]
    for side in twins.stores:
        assert (twins.bundle(side) / "frames" / expected).read_bytes() == b"new"


class Shown(str):
    """A name whose f-string field is not its text, and which counts how often it is formatted."""

    formats = 0

    def __format__(self, spec):
        Shown.formats += 1
        return f"shown{Shown.formats}"


# Rebound `_safe_name`s whose names the real one never gives.
SAFE_NAMES = {
    "escaped characters": ('q"\\\t.png', ['q"\\\t.png', 'q"\\\t_1.png'], 'q"\\\t_2.png'),
    "a lone surrogate": ("\udc80.png", [], None),
    "a str subclass without a dot": (Shown("scan"), ["scan", "shown1_1.png"], "shown2_2.png"),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize(("safe", "records", "expected"), SAFE_NAMES.values(), ids=SAFE_NAMES)
def test_a_rebound_safe_name_is_numbered_as_the_plain_store_numbers_it(twins, form, safe, records, expected):
    for store in twins.stores.values():
        twins.monkeypatch.setattr(store, "_safe_name", lambda name: safe)
    frames = {name: {"points": [], "reviewed": False} for name in records or ["other.png"]}
    arrange(twins, FORMS[form]({"schema": 1, "frames": frames}), [], [])
    if safe == "\udc80.png":
        # Taken on disk, so that the walk goes on to a candidate that holds the surrogate too.
        for side in twins.stores:
            (twins.bundle(side) / "frames" / "\udc80.png").write_bytes(b"img")
    seen = []
    for side in twins.stores:
        Shown.formats = 0
        seen.append((twins.run(side, upload("x")), Shown.formats))
    assert seen[0] == seen[1]
    (outcome, *_), _ = seen[0]
    if expected is not None:
        assert outcome[1][0] == expected


class Interrupted(Exception):
    pass


@pytest.mark.parametrize(("filename", "walks"), [("frame.png", True), ("fresh.png", False)])
def test_a_long_walk_among_records_runs_the_handlers_of_signals(marks, store, monkeypatch, filename, walks):
    """A signal's handler runs during the walk, as between two turns of a Python loop. The handler
    raises only from the span between `_safe_name` and the `memoryview` of the image, and with the
    caller's frame on top: that is from the module's own code, which checks for signals there only
    between candidates."""
    names = numbered("frame", "png", range(100_000))
    store.write_frames({name: {"points": [], "reviewed": False} for name in names})
    before = store.snapshot()
    caller = sys._getframe().f_code
    span = {"open": False}
    safe_name = marks._safe_name

    def opening(name):
        result = safe_name(name)
        span["open"] = True
        return result

    def closing(image):
        span["open"] = False
        return memoryview(image)

    monkeypatch.setattr(marks, "_safe_name", opening)
    monkeypatch.setattr(marks, "memoryview", closing, raising=False)

    def handler(signum, frame):
        if span["open"] and frame is not None and frame.f_code is caller:
            span["open"] = False
            raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
    try:
        if walks:
            with pytest.raises(Interrupted):
                marks.add_frame("p1", filename, b"new")
        else:
            assert marks.add_frame("p1", filename, b"new") == filename
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    if walks:
        assert store.snapshot() == before
        assert not marks._LOCK.locked()
