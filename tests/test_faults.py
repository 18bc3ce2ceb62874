"""Every changing operation against an I/O fault at each of its file-system calls in turn."""

import concurrent.futures
import errno
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

WATCHED = ["mkdir", "exists", "read_text", "write_text", "write_bytes", "open", "replace", "unlink", "iterdir"]
ERRNOS = [errno.ENOSPC, errno.EACCES, errno.EIO]


class Injector:
    """Raises an OSError at the Nth call of any watched method of FaultyPath."""

    def __init__(self):
        self.calls = 0
        self.fail_at = None
        self.raised = None

    def tick(self, method, path):
        self.calls += 1
        if self.calls == self.fail_at:
            code = ERRNOS[self.calls % len(ERRNOS)]
            self.raised = OSError(code, f"injected at {method}", str(path))
            raise self.raised


INJECTOR = Injector()


def _watch(name):
    real = getattr(pathlib.Path, name)

    def watched(self, *args, **kwargs):
        INJECTOR.tick(name, self)
        return real(self, *args, **kwargs)

    return watched


FaultyPath = type("FaultyPath", (type(pathlib.Path()),), {name: _watch(name) for name in WATCHED})


@pytest.fixture
def faulty(marks, monkeypatch, tmp_path):
    root = FaultyPath(tmp_path / "faulty")

    class Sibling:
        @staticmethod
        def product_bundle_dir(product_id, module_name):
            return root / "products" / product_id / module_name

    monkeypatch.setattr(marks, "paths", Sibling)
    return root / "products" / "p1" / "dent"


def arrange(marks, bundle):
    """A store with a reviewed, a pending and a stray file, built without faults."""
    INJECTOR.fail_at = None
    for child in sorted(bundle.rglob("*"), reverse=True) if bundle.exists() else []:
        child.rmdir() if child.is_dir() and not child.is_symlink() else child.unlink()
    marks.add_frame("p1", "a.png", b"A", reviewed=True)
    marks.add_frame("p1", "b.png", b"B")
    marks.set_marks("p1", "a.png", [marks.Mark(1, 2)])
    (bundle / "frames" / "stray.png").write_bytes(b"S")


def state(bundle):
    document = json.loads((bundle / "marks.json").read_text(encoding="utf-8"))
    images = {p.name: p.read_bytes() for p in (bundle / "frames").iterdir()}
    return document, images


OPERATIONS = {
    "add_frame": lambda m: m.add_frame("p1", "a.png", b"NEW"),
    "add_frame_reviewed": lambda m: m.add_frame("p1", "c.png", b"NEW", reviewed=True),
    "set_marks": lambda m: m.set_marks("p1", "b.png", [m.Mark(3, 4)]),
    "delete_frame": lambda m: m.delete_frame("p1", "a.png"),
    "clear": lambda m: m.clear("p1"),
}


def allowed_after_failure(name, before, after):
    """What the failure tables let remain on disk when an operation fails part-way."""
    (doc_before, images_before), (doc_after, images_after) = before, after

    def check(document, images):
        if document not in (doc_before, doc_after):
            return False
        if name.startswith("add_frame"):
            # The new image may have been written (or partly written) without its record.
            return set(images) - set(images_before) <= set(images_after) - set(images_before) and all(
                images[k] == images_before[k] for k in images_before
            )
        if name == "delete_frame" or name == "clear":
            # Images go before the document is saved; whatever remains is unchanged.
            return all(images[k] == images_before[k] for k in images) and set(images) >= set(images_after)
        return images == images_before

    return check


def reading_marks_file(error):
    return error.filename.endswith("marks.json") and str(error).split(":")[0].endswith(("read_text", "open"))


@pytest.mark.parametrize("name", OPERATIONS)
def test_a_fault_at_every_step(marks, faulty, name):
    operation = OPERATIONS[name]
    arrange(marks, faulty)
    before = state(faulty)
    operation(marks)
    after = state(faulty)
    acceptable = allowed_after_failure(name, before, after)

    raised = swallowed = 0
    for fail_at in range(1, 200):
        arrange(marks, faulty)
        INJECTOR.calls, INJECTOR.fail_at, INJECTOR.raised = 0, fail_at, None
        try:
            operation(marks)
        except OSError as error:
            assert error is INJECTOR.raised
            raised += 1
        except KeyError:
            # A read that fails inside load reads as an empty store: nothing is changed.
            assert reading_marks_file(INJECTOR.raised) and state(faulty) == before
            swallowed += 1
        else:
            if INJECTOR.raised is None:
                break
            assert reading_marks_file(INJECTOR.raised)
            swallowed += 1
        finally:
            INJECTOR.fail_at = None
        assert not marks._LOCK.locked()
        assert acceptable(*state(faulty)), (fail_at, str(INJECTOR.raised), state(faulty))
    assert raised >= 5 and swallowed >= 1


def test_an_image_written_before_a_failed_save_stays_without_record(marks, faulty, monkeypatch):
    arrange(marks, faulty)

    def failing_save(product_id, data):
        raise OSError(errno.ENOSPC, "No space left on device")

    real_save = marks._save
    monkeypatch.setattr(marks, "_save", failing_save)
    with pytest.raises(OSError, match="No space"):
        marks.add_frame("p1", "new.png", b"N")
    monkeypatch.setattr(marks, "_save", real_save)
    document, images = state(faulty)
    assert "new.png" not in document["frames"] and images["new.png"] == b"N"
    assert marks.add_frame("p1", "new.png", b"again") == "new_1.png"


def test_a_save_beyond_the_file_size_limit_keeps_the_previous_file(store, root):
    store.write_document({"schema": 1, "frames": {"a.png": {"points": [], "reviewed": True}}})
    before = store.marks_file.read_bytes()
    script = textwrap.dedent(
        """
        import resource, signal
        import tarnel.inspection.modules.dent.marks as marks
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        big = {"schema": 1, "frames": {f"f{i}.png": {"points": [], "reviewed": False} for i in range(5000)}}
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            marks._save("p1", big)
        except OSError as error:
            print("refused", error.errno)
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        env={"TARNEL_ARTIFACTS": str(root), "PATH": "/usr/bin:/bin"},
    )
    assert result.stdout.strip() == f"refused {errno.EFBIG}", result.stderr
    assert store.marks_file.read_bytes() == before


def write_big_marks_file(store, kind):
    """A marks file the refusal rule's re-read cannot hold in 128 MiB more memory: a sparse 1 GiB
    file, or 64 MiB of text whose one escaped string needs four bytes a character to unescape."""
    store.bundle.mkdir(parents=True)
    if kind == "sparse":
        os.truncate(store.marks_file.touch() or store.marks_file, 2**30)
    else:
        store.marks_file.write_bytes(b'{"frames": {}, "note": "' + b"a" * 2**26 + b'\\n"}')


@pytest.mark.parametrize(
    "kind",
    [
        "sparse",
        pytest.param("escaped", marks=pytest.mark.throwing_new),
    ],
)
def test_running_out_of_memory_inside_a_change_releases_its_locks(store, low_memory_child, kind):
    write_big_marks_file(store, kind)
    before = store.snapshot()
    output = low_memory_child(
        """
        import fcntl, os
        import tarnel.inspection.modules.dent.marks as marks

        own_load = marks.load
        marks.load = lambda product_id: marks._empty()  # so that add_frame reads the file again
        limit_address_space(2**27)
        try:
            marks.add_frame("p1", "a.png", b"x")
        except MemoryError:
            print("MemoryError")
        lift_address_space_limit()
        marks.load = own_load
        print(marks._LOCK.locked())
        lock_file = os.open(marks.bundle_dir("p1") / "marks.json.lock", os.O_RDWR)
        fcntl.flock(lock_file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print(marks.add_frame("p2", "b.png", b"y"))
        """
    )
    assert output == ["MemoryError", "False", "b.png"]
    assert store.snapshot() == before


SHARED_MEMORY = Path("/dev/shm")


@pytest.mark.skipif(not SHARED_MEMORY.is_dir(), reason="needs a tmpfs for sparse files of any size")
@pytest.mark.parametrize("size", [2**63 - 1, 2**63 - 2, 2**40])
def test_a_marks_file_too_big_for_any_buffer_raises_what_read_text_raises(low_memory_child, size):
    with tempfile.TemporaryDirectory(dir=SHARED_MEMORY) as directory:
        bundle = Path(directory) / "products" / "p1" / "dent"
        bundle.mkdir(parents=True)
        (bundle / "frames").mkdir()
        (bundle / "frames" / "a.png").write_bytes(b"x")
        os.truncate((bundle / "marks.json").touch() or bundle / "marks.json", size)
        output = low_memory_child(
            """
            import os, sys
            import tarnel.inspection.modules.dent.marks as marks

            os.environ["TARNEL_ARTIFACTS"] = sys.argv[1]
            operations = {
                "read_text": lambda: marks.marks_path("p1").read_text(encoding="utf-8"),
                "load": lambda: marks.load("p1"),
                "summary": lambda: marks.summary("p1"),
                "listing": lambda: marks.listing("p1"),
                "training_set": lambda: marks.training_set("p1"),
                "add_frame": lambda: marks.add_frame("p1", "b.png", b"y"),
                "set_marks": lambda: marks.set_marks("p1", "a.png", []),
                "delete_frame": lambda: marks.delete_frame("p1", "a.png"),
                "clear": lambda: marks.clear("p1"),
            }
            limit_address_space(2**28)
            for name, operation in operations.items():
                try:
                    operation()
                except Exception as error:
                    print(name, type(error).__name__, error.args, marks._LOCK.locked())
            """,
            directory,
        )
        assert (bundle / "marks.json").stat().st_size == size
        assert sorted(p.name for p in bundle.rglob("*")) == ["a.png", "frames", "marks.json", "marks.json.lock"]
    expected = output[0].split(" ", 1)[1]
    assert expected.startswith(("MemoryError", "OverflowError"))
    assert [line.split(" ", 1) for line in output] == [[line.split(" ", 1)[0], expected] for line in output]
    assert len(output) == 9


# Address-space headrooms, in MiB above what the child has mapped, at which reading 60,000 frames
# runs out of memory somewhere between reading the file and building the last record.
READING_HEADROOMS = range(14, 27)


@pytest.mark.throwing_new
@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "fresh thread"])
@pytest.mark.parametrize("operation", ["load", "listing"])
def test_memory_running_out_at_a_threads_first_failure_raises(
    store, low_memory_child, monkeypatch, operation, in_thread
):
    # One malloc arena for every thread, so that a fresh thread's allocations are limited as well.
    monkeypatch.setenv("MALLOC_ARENA_MAX", "1")
    store.write_frames(
        {
            f"frame_{index:05}.png": {
                "points": [{"x": 1.5, "y": 2.5, "r": 25.0}] * (index % 3),
                "reviewed": index % 2 == 0,
            }
            for index in range(60_000)
        }
    )
    before = store.snapshot()
    script = """
        import sys, threading
        import tarnel.inspection.modules.dent.marks as marks

        operation, in_thread, headroom = sys.argv[1], sys.argv[2] == "True", int(sys.argv[3])
        outcome = []

        def call():
            limit_address_space(headroom * 2**20)
            try:
                getattr(marks, operation)("p1")
                outcome.append("returned")
            except MemoryError:
                outcome.append("MemoryError")
            lift_address_space_limit()

        if in_thread:
            thread = threading.Thread(target=call)
            thread.start()
            thread.join()
        else:
            call()
        print(outcome[0], marks._LOCK.locked())
        """
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outputs = list(
            pool.map(
                lambda headroom: low_memory_child(script, operation, str(in_thread), str(headroom)),
                READING_HEADROOMS,
            )
        )
    outcomes = [output[-1] for output in outputs]  # the child exits 0: it did not abort
    assert "MemoryError False" in outcomes
    assert set(outcomes) <= {"MemoryError False", "returned False"}
    assert store.snapshot() == before
