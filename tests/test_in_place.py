"""A change of one record in a marks file that is exactly the writer's text writes that record's new
text between the old bytes around it; every result, byte and host call is still what the plain
store gives, also for the files that must be read and written whole."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests.test_direct_write import arrange_failure, snapshot

REPOSITORY = pathlib.Path(__file__).parents[1]


def text_of(document):
    return json.dumps(document, ensure_ascii=False, indent=2)


class Twins:
    """The module and the plain store, each on a store of its own that starts from the same marks
    file, given the same changes."""

    def __init__(self, marks, plain_store, root, monkeypatch):
        self.stores = {"module": marks, "plain": plain_store}
        self.root = root
        self.monkeypatch = monkeypatch

    def bundle(self, side):
        return self.root / side / "products" / "p1" / "dent"

    def write(self, content: bytes, images=()):
        for side in self.stores:
            shutil.rmtree(self.bundle(side) / "frames", ignore_errors=True)
            (self.bundle(side) / "frames").mkdir(parents=True, exist_ok=True)
            (self.bundle(side) / "marks.json.lock").touch()
            (self.bundle(side) / "marks.json").write_bytes(content)
            for name in images:
                (self.bundle(side) / "frames" / name).write_bytes(b"img")

    def run(self, side, change):
        """What `change(store)` gives on one side: its result or its error, and the marks file."""
        self.monkeypatch.setenv("TARNEL_ARTIFACTS", str(self.root / side))
        try:
            outcome = ("returned", change(self.stores[side]))
        except Exception as error:  # noqa: BLE001 - compared with the plain store's
            outcome = ("raised", type(error), str(error).replace(str(self.root / side), "ROOT"))
        marks_file = self.bundle(side) / "marks.json"
        return outcome, marks_file.read_bytes() if marks_file.is_file() else None

    def check(self, change):
        """The module's outcome of `change`, asserted to be the plain store's."""
        module = self.run("module", change)
        assert module == self.run("plain", change)
        return module


@pytest.fixture
def twins(marks, plain_store, tmp_path, monkeypatch):
    return Twins(marks, plain_store, tmp_path, monkeypatch)


CHANGES = {
    "add": lambda store: store.add_frame("p1", "new frame.png", b"N", reviewed=True),
    "add taken": lambda store: store.add_frame("p1", "b.png", b"N"),
    "set": lambda store: store.set_marks("p1", "b.png", [store.Mark(1, 2.25), store.Mark(3.04, 5, 7)]),
    "set pending": lambda store: store.set_marks("p1", "c.png", [], reviewed=False),
    "set missing": lambda store: store.set_marks("p1", "zzz.png", []),
    "delete first": lambda store: store.delete_frame("p1", "a.png"),
    "delete middle": lambda store: store.delete_frame("p1", "b.png"),
    "delete last": lambda store: store.delete_frame("p1", "c.png"),
    "delete missing": lambda store: store.delete_frame("p1", "zzz.png"),
}

BASE = {
    "schema": 1,
    "frames": {
        "a.png": {"points": [{"x": 1.5, "y": 2.0, "r": 25.0}], "reviewed": True},
        "b.png": {"points": [], "reviewed": False, "note": 'é "q"\n'},
        "c.png": {"points": [], "reviewed": True},
    },
}
BASE_TEXT = text_of(BASE)


def replaced(old, new, count=1):
    assert old in BASE_TEXT
    return BASE_TEXT.replace(old, new, count).encode()


# Marks files that are not exactly the writer's text, or whose change the writer's text alone
# cannot make: each is read (and written) whole, as the plain store does.
FALLBACK_FILES = {
    "hand-written": b'{"schema":1,"frames":{"a.png":{"points":[],"reviewed":true},"b.png":{},"c.png":{}}}',
    "indent 4": json.dumps(BASE, ensure_ascii=False, indent=4).encode(),
    "CRLF": BASE_TEXT.replace("\n", "\r\n").encode(),
    "duplicate top key": replaced('"schema": 1,', '"schema": 1,\n  "schema": 2,'),
    "duplicate frame": replaced('  "frames": {\n', '  "frames": {\n    "b.png": null,\n'),
    "duplicate record key": replaced('"reviewed": false', '"reviewed": false,\n      "reviewed": true'),
    "NaN": replaced('"x": 1.5', '"x": NaN'),
    "Infinity": replaced('"x": 1.5', '"x": -Infinity'),
    "escaped non-ASCII": replaced('"note": "é', '"note": "\\u00e9'),
    "float 1.50": replaced('"x": 1.5', '"x": 1.50'),
    "float 1E5": replaced('"x": 1.5', '"x": 1E5'),
    "int -0": replaced('"schema": 1', '"schema": -0'),
    "big int": replaced('"schema": 1', '"schema": ' + "9" * 40),
    "trailing newline": BASE_TEXT.encode() + b"\n",
    "BOM": b"\xef\xbb\xbf" + BASE_TEXT.encode(),
    "not UTF-8": BASE_TEXT.encode().replace("é".encode(), b"\xff"),
    "frames a list": text_of({"schema": 1, "frames": [1, 2]}).encode(),
    "no frames": text_of({"schema": 1}).encode(),
    "a list": b"[1, 2]",
    "empty frames": text_of({"schema": 1, "frames": {}}).encode(),
    "records not objects": text_of({"schema": 1, "frames": {"a.png": None, "b.png": [1], "c.png": 3}}).encode(),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("content", [BASE_TEXT.encode(), *FALLBACK_FILES.values()], ids=["exact", *FALLBACK_FILES])
def test_a_change_gives_what_the_plain_store_gives(twins, content, change):
    twins.write(content, images=["a.png", "b.png", "c.png"])
    twins.check(CHANGES[change])


def test_an_exact_file_is_changed_without_building_its_document(marks, twins):
    frames = {
        f"frame {n:05}.png": {"points": [{"x": n / 10, "y": 2.5, "r": 25.0}], "reviewed": True} for n in range(20000)
    }
    content = text_of({"schema": 1, "frames": frames}).encode()
    twins.write(content)
    for change in [
        CHANGES["add"],
        lambda store: store.set_marks("p1", "frame 00007.png", []),
        lambda store: store.delete_frame("p1", "frame 00009.png"),
    ]:
        tracemalloc.start()
        try:
            twins.run("module", lambda store: store.load("p1"))
            document_peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.reset_peak()
            module = twins.run("module", change)
            change_peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert module == twins.run("plain", change)
        # The bytes read and their members' places, not the document: a small part of its size.
        assert change_peak < document_peak / 3


LARGE_FRAMES = {
    f"frame {n:05}.png": {"points": [{"x": n / 10, "y": 2.5, "r": 25.0}], "reviewed": n % 3 == 0} for n in range(20000)
}
LARGE_TEXT = text_of({"schema": 1, "frames": LARGE_FRAMES})


def last_replaced(old, new):
    at = LARGE_TEXT.rindex(old)
    return (LARGE_TEXT[:at] + new + LARGE_TEXT[at + len(old) :]).encode()


# Files of megabytes, whose records are scanned in chunks on several threads: each changed in
# place where it is the writer's text, else read whole, as the plain store does. The members of a
# later top-level object sit at the records' indentation, where a chunk could begin.
LARGE_FILES = {
    "exact": LARGE_TEXT.encode(),
    "a later object": text_of(
        {"schema": 1, "frames": LARGE_FRAMES, "later": {f"k{n}": n for n in range(100000)}}
    ).encode(),
    "a frame twice far apart": LARGE_TEXT.replace('"frame 19990.png"', '"frame 00003.png"').encode(),
    "the last record not the writer's": last_replaced('"r": 25.0', '"r": 25.00'),
}


@pytest.mark.parametrize(
    "change",
    [
        lambda store: store.add_frame("p1", "frame 00003.png", b"N"),
        lambda store: store.set_marks("p1", "frame 19999.png", [store.Mark(1, 2)]),
        lambda store: store.delete_frame("p1", "frame 00003.png"),
    ],
    ids=["add", "set", "delete"],
)
@pytest.mark.parametrize("content", list(LARGE_FILES.values()), ids=list(LARGE_FILES))
def test_a_change_of_a_large_file_gives_what_the_plain_store_gives(twins, content, change):
    twins.write(content)
    twins.check(change)


# Documents as the writer writes them: what json.loads can give, numbers included, and names of
# any text (a hand edit may have made them).
names = st.text(st.sampled_from('ab.-_é불"\\\n\t😀'), min_size=1, max_size=4)
scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(10**20), max_value=10**20)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=5)
)
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3),
    max_leaves=6,
)
points = st.lists(
    st.fixed_dictionaries({"x": st.floats(-1e3, 1e3), "y": st.integers(-5, 5), "r": st.just(25.0)}), max_size=3
)
records = st.fixed_dictionaries({"points": points, "reviewed": values}, optional={"extra": values}) | values
documents = st.fixed_dictionaries(
    {"schema": values, "frames": st.dictionaries(names, records, max_size=6)}, optional={"note": values}
)
marks_given = st.lists(st.tuples(st.floats(-1e4, 1e4), st.floats(-1e4, 1e4)), max_size=3)
changes = st.lists(
    st.tuples(st.sampled_from(["add", "set", "delete"]), st.integers(0, 7), names, marks_given, st.booleans()),
    min_size=1,
    max_size=4,
)


def random_change(kind, index, other_name, given_marks, reviewed, known):
    name = known[index % len(known)] if known and index < 6 else other_name
    if kind == "add":
        return lambda store: store.add_frame("p1", name, b"img", reviewed=reviewed)
    if kind == "set":
        return lambda store: store.set_marks("p1", name, [store.Mark(x, y) for x, y in given_marks], reviewed=reviewed)
    return lambda store: store.delete_frame("p1", name)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(document=documents, steps=changes)
def test_random_changes_of_random_documents(twins, document, steps):
    twins.write(text_of(document).encode())
    for step in steps:
        _, content = twins.check(random_change(*step, known=list(document["frames"])))
        document = json.loads(content)
        assert content == text_of(document).encode()


class Point:
    """A mark whose as_dict is the test's."""

    def __init__(self, as_dict):
        self.as_dict = as_dict


@pytest.mark.parametrize(
    "point",
    [
        {"x": (1, 2), "y": 1.0, "r": 25.0},  # a tuple: json.dumps writes the list
        {"x": float("nan"), "y": 10**30, "r": -0.0},
        {"x": object()},  # json.dumps refuses it: the old file stays
        {"x": "\ud800"},  # a lone surrogate json.dumps keeps and write_text refuses
    ],
    ids=["tuple", "nan and big int", "object", "lone surrogate"],
)
def test_a_record_the_writer_cannot_write_is_saved_as_the_plain_store_saves_it(twins, point):
    twins.write(BASE_TEXT.encode())
    outcome = twins.check(lambda store: store.set_marks("p1", "b.png", [Point(lambda: point)]))
    if outcome[0][0] == "returned":
        assert outcome[0][1]["points"][0] is point


def names_in_the_middle_of_a_change(twins, change, rebind):
    """Runs `change` on both sides with `rebind(store)` called from the module-level code it runs
    after the load: a mark's as_dict and _safe_name."""

    def changed(store):
        real_safe_name = store._safe_name

        def safe_name(filename):
            rebind(store)
            return real_safe_name(filename)

        twins.monkeypatch.setattr(store, "_safe_name", safe_name)
        return change(store, Point(lambda: rebind(store) or {"x": 1.0, "y": 2.0, "r": 25.0}))

    return twins.check(changed)


@pytest.mark.parametrize(
    "change",
    [
        lambda store, point: store.add_frame("p1", "a.png", b"x"),
        lambda store, point: store.set_marks("p1", "a.png", [point]),
    ],
    ids=["add_frame", "set_marks"],
)
def test_a_save_rebound_in_the_middle_of_a_change_is_called(twins, change):
    saved = []

    def rebind(store):
        real_save = store._save

        def recording_save(product_id, data):
            saved.append(data)
            twins.monkeypatch.setattr(store, "_save", real_save)
            real_save(product_id, data)

        twins.monkeypatch.setattr(store, "_save", recording_save)

    twins.write(BASE_TEXT.encode())
    outcome = names_in_the_middle_of_a_change(twins, change, rebind)
    assert len(saved) == 2 and saved[0] == saved[1] == json.loads(outcome[1])
    if isinstance(outcome[0][1], dict):  # set_marks: the record saved is the one returned
        assert saved[0]["frames"]["a.png"] is outcome[0][1]


def test_the_record_set_marks_returns_is_the_saved_one(marks, twins):
    twins.write(BASE_TEXT.encode())
    twins.monkeypatch.setenv("TARNEL_ARTIFACTS", str(twins.root / "module"))
    saved = []
    real_save = marks._save
    twins.monkeypatch.setattr(
        marks, "_save", lambda product_id, data: saved.append(data) or real_save(product_id, data)
    )
    record = marks.set_marks("p1", "b.png", [marks.Mark(1, 2)])
    assert saved[0]["frames"]["b.png"] is record
    assert list(saved[0]["frames"]) == ["a.png", "b.png", "c.png"]


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("json", lambda store: FakeJson()),
        ("marks_path", lambda store: lambda product_id: store.bundle_dir(product_id) / "other.json"),
    ],
)
def test_names_rebound_after_the_load_are_honoured(twins, name, value):
    twins.write(BASE_TEXT.encode())
    outcome = names_in_the_middle_of_a_change(
        twins,
        lambda store, point: store.set_marks("p1", "a.png", [point]),
        lambda store: twins.monkeypatch.setattr(store, name, value(store)),
    )
    assert outcome[1] == BASE_TEXT.encode()  # written elsewhere, or as the rebound json wrote it
    for side in twins.stores:
        other = twins.bundle(side) / "other.json"
        assert not other.exists() or json.loads(other.read_text(encoding="utf-8"))["frames"]["a.png"]["points"]


class FakeJson:
    """A json whose dumps writes one fixed text."""

    def __getattr__(self, name):
        return getattr(json, name)

    @staticmethod
    def dumps(data, **options):
        return BASE_TEXT


def test_a_load_of_its_own_is_honoured(twins):
    twins.write(BASE_TEXT.encode())
    for store in twins.stores.values():
        twins.monkeypatch.setattr(store, "load", lambda product_id: {"schema": 3, "frames": {"own.png": {}}})
    _, content = twins.check(lambda store: store.set_marks("p1", "own.png", []))
    assert json.loads(content) == {"schema": 3, "frames": {"own.png": {"points": [], "reviewed": True}}}


AUDITED_CHANGES = textwrap.dedent(
    """
    import os, sys
    import tarnel.inspection.modules.dent.marks as marks
    sys.path.append(sys.argv[2])
    from reference import store as plain_store
    from tests.test_in_place import BASE_TEXT

    events = []
    recording = False

    # Up to 3.12 an indented json.dumps takes the id() of each container it writes.
    def record(event, args):
        if recording and event != "builtins.id":
            events.append((event, args))

    sys.addaudithook(record)
    for store in (marks, plain_store):
        root = os.path.join(sys.argv[1], store.__name__)
        os.environ["TARNEL_ARTIFACTS"] = root
        store.marks_path("p1").parent.mkdir(parents=True)
        store.marks_path("p1").write_text(BASE_TEXT, encoding="utf-8")
        recording = True
        store.add_frame("p1", "a.png", b"x")
        store.set_marks("p1", "b.png", [store.Mark(1, 2)])
        store.delete_frame("p1", "c.png")
        store.delete_frame("p1", "c.png")
        recording = False
        print(repr(events).replace(root, "ROOT"))
        events.clear()
    """
)


def output_of(script, directory):
    """The lines `script` prints, run in a child with `directory` and the repository as arguments."""
    result = subprocess.run(
        [sys.executable, "-c", script, str(directory), str(REPOSITORY)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=REPOSITORY,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_audit_events_of_changes_are_the_plain_stores(tmp_path):
    module_events, plain_events = output_of(AUDITED_CHANGES, tmp_path)
    assert module_events == plain_events
    assert module_events.count("'os.rename'") == 3


@pytest.mark.parametrize(
    "arrangement", ["temporary file is a directory", "read-only store", "temporary file is /dev/full"]
)
@pytest.mark.parametrize("change", ["add", "set", "delete middle"])
def test_a_failing_write_fails_as_the_plain_stores(twins, arrangement, change):
    if arrangement == "read-only store" and os.geteuid() == 0:
        pytest.skip("root writes into a read-only directory")
    if arrangement == "temporary file is /dev/full" and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    for side in twins.stores:
        arrange_failure(twins.bundle(side), arrangement if arrangement != "read-only store" else None)
    twins.write(BASE_TEXT.encode(), images=["a.png", "b.png"])
    if arrangement == "read-only store":
        for side in twins.stores:
            twins.bundle(side).chmod(0o555)
    try:
        outcome = twins.check(CHANGES[change])
        snapshots = [snapshot(twins.bundle(side)) for side in twins.stores]
    finally:
        for side in twins.stores:
            twins.bundle(side).chmod(0o755)
    assert outcome[0][0] == "raised" and outcome[1] == BASE_TEXT.encode()
    assert snapshots[0] == snapshots[1]


# Changes cut short by the file size limit at each point io's layers write, on the module and on
# the plain store: the same errors, and the same files left.
FILE_SIZE_LIMITED = textwrap.dedent(
    """
    import json, os, resource, signal, sys
    import tarnel.inspection.modules.dent.marks as marks
    sys.path.append(sys.argv[2])
    from reference import store as plain_store
    from tests.test_direct_write import document

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    text = json.dumps(document(200), ensure_ascii=False, indent=2)

    def chain(error):
        seen = []
        while error is not None:
            seen.append((type(error).__name__, error.errno, error.strerror))
            error = error.__context__
        return seen

    changes = {
        "set": lambda store: store.set_marks("p1", "불량 00003.png", [store.Mark(1, 2)]),
        "add": lambda store: store.add_frame("p1", "new.png", b""),
        "delete": lambda store: store.delete_frame("p1", "불량 00007.png"),
    }
    for limit in [0, 3000, 9000, len(text.encode()) - 10, 10**7]:
        for change in changes:
            outcomes = []
            for store in (marks, plain_store):
                root = os.path.join(sys.argv[1], store.__name__, f"{change}-{limit}")
                os.environ["TARNEL_ARTIFACTS"] = root
                store.frames_dir("p1").mkdir(parents=True)
                store.marks_path("p1").write_text(text, encoding="utf-8")
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
                try:
                    changes[change](store)
                    outcome = "saved"
                except OSError as error:
                    outcome = chain(error)
                finally:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
                left = {p.name: p.read_bytes() for p in store.marks_path("p1").parent.iterdir() if p.is_file()}
                outcomes.append((outcome, left))
            print(change, limit, outcomes[0] == outcomes[1], outcomes[0][0] == "saved")
    """
)


def test_changes_cut_short_fail_as_the_plain_stores(tmp_path):
    lines = [line.split() for line in output_of(FILE_SIZE_LIMITED, tmp_path)]
    assert len(lines) == 15 and all(line[2] == "True" for line in lines), lines
    saved = [line[3] for line in lines]
    assert saved[:9] == ["False"] * 9 and saved[-3:] == ["True"] * 3, lines


class CountedName(str):
    """A frame name whose lookups and tests show: a dict lookup hashes it, a test of what it is
    compares it or asks what it holds."""

    lookups = 0

    def __hash__(self):
        CountedName.lookups += 1
        return super().__hash__()

    def __eq__(self, other):
        CountedName.lookups += 1
        return super().__eq__(other)

    def __contains__(self, part):
        CountedName.lookups += 1
        return super().__contains__(part)


@pytest.mark.parametrize(
    "change",
    [
        lambda store: store.set_marks("p1", CountedName("b.png"), []),
        lambda store: store.delete_frame("p1", CountedName("b.png")),
        lambda store: store.add_frame("p1", "new.png", b"x"),
    ],
    ids=["set_marks", "delete_frame", "add_frame"],
)
def test_a_name_that_is_no_exact_str_is_looked_up_in_the_document(twins, change):
    for store in twins.stores.values():
        twins.monkeypatch.setattr(store, "_safe_name", CountedName)
    twins.write(BASE_TEXT.encode())
    seen = []
    for side in twins.stores:
        CountedName.lookups = 0
        seen.append((twins.run(side, change), CountedName.lookups))
    assert seen[0] == seen[1] and seen[0][1] > 0


def numbered_names(count, stem="frame", extension="png"):
    """`frame.png`, `frame_1.png`, ... `frame_{count - 1}.png`: what one file name uploaded `count`
    times is stored as."""
    return [f"{stem}.{extension}"] + [f"{stem}_{n}.{extension}" for n in range(1, count)]


@pytest.mark.parametrize("count", [3, 17, 2500])
def test_changes_among_numbered_names_give_what_the_plain_store_gives(twins, count):
    names = numbered_names(count)
    frames = {name: {"points": [], "reviewed": n % 2 == 0} for n, name in enumerate(names)}
    # A hand-edited key the writer escapes, and the next free name taken by a file alone.
    frames['frame "q".png'] = {"points": [], "reviewed": True}
    twins.write(text_of({"schema": 1, "frames": frames}).encode(), images=[f"frame_{count}.png"])
    steps = [
        (lambda store: store.add_frame("p1", "frame.png", b"x"), f"frame_{count + 1}.png"),
        (lambda store: store.add_frame("p1", "frame.png", b"y"), f"frame_{count + 2}.png"),
        (lambda store: store.set_marks("p1", names[count // 2], [store.Mark(1, 2)]), None),
        (lambda store: store.set_marks("p1", 'frame "q".png', [], reviewed=False), None),
        (lambda store: store.delete_frame("p1", names[-1]), True),
        (lambda store: store.delete_frame("p1", names[-1]), False),
        (lambda store: store.add_frame("p1", "frame.png", b"z"), names[-1]),
    ]
    for change, expected in steps:
        (_, result), content = twins.check(change)
        if expected is not None:
            assert result == expected
        assert content == text_of(json.loads(content)).encode()
    for side in twins.stores:
        assert (twins.bundle(side) / "frames" / names[-1]).read_bytes() == b"z"


def key_identities(document):
    """Every key of every object in `document`, depth first, each with the place of the first key
    that is the same object: json.loads gives all equal keys of one text one object."""
    first_places = {}
    keys = []

    def walk(value):
        if isinstance(value, dict):
            for key, item in value.items():
                keys.append((key, first_places.setdefault(id(key), len(keys))))
                walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)

    walk(document)
    return keys


SAVING_CHANGES = {
    "set_marks": lambda store, point: store.set_marks("p1", "c.png", [point]),
    "set_marks first": lambda store, point: store.set_marks("p1", "a.png", [point], reviewed=False),
    "add_frame": lambda store, point: store.add_frame("p1", "b.png", b"x"),
    "delete_frame": lambda store, point: store.delete_frame("p1", "b.png"),
}


# `_save` rebound before the call, or by the code a change runs after its load (delete_frame runs
# none of the module's callers' code there); on a file of plain strings, and on one whose string
# that escapes beside non-ASCII is read from the text.
@pytest.mark.parametrize(
    "content",
    [
        BASE_TEXT.encode(),
        text_of({**BASE, "frames": {**BASE["frames"], "b.png": {"points": [], "reviewed": 1}}}).encode(),
    ],
    ids=["escapes", "plain strings"],
)
@pytest.mark.parametrize(
    ("change", "when"),
    [(change, "before the call") for change in SAVING_CHANGES]
    + [(change, "in the middle of the change") for change in ["set_marks", "set_marks first", "add_frame"]],
)
def test_the_document_a_rebound_save_receives_shares_its_keys(twins, content, change, when):
    identities = {}

    def rebind(store):
        real_save = store._save

        def inspecting_save(product_id, data):
            identities.setdefault(store.__name__, []).append(key_identities(data))
            real_save(product_id, data)

        twins.monkeypatch.setattr(store, "_save", inspecting_save)

    twins.write(content)
    if when == "before the call":
        for store in twins.stores.values():
            rebind(store)
        twins.check(lambda store: SAVING_CHANGES[change](store, Point(lambda: {"x": 1.0, "y": 2.0, "r": 25.0})))
    else:
        names_in_the_middle_of_a_change(twins, SAVING_CHANGES[change], rebind)
    module, plain = (identities.get(store.__name__) for store in twins.stores.values())
    assert module == plain and module
    # The records' first keys are one object, as one json.loads makes them.
    assert any(key == "points" and place != index for index, (key, place) in enumerate(module[0]))
