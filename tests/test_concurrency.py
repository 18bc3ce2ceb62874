import errno
import fcntl
import gc
import json
import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

READERS = [
    ("load", ("p1",)),
    ("summary", ("p1",)),
    ("listing", ("p1",)),
    ("training_set", ("p1",)),
    ("frame_path", ("p1", "a.png")),
]


def call_in_thread(function, *args, timeout=10):
    outcome = {}

    def run():
        try:
            outcome["result"] = function(*args)
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    return thread, outcome


@pytest.mark.parametrize(("name", "args"), READERS)
def test_readers_do_not_wait_for_the_lock(marks, store, name, args):
    marks.add_frame("p1", "a.png", b"x", reviewed=True)
    with marks._LOCK:
        thread, outcome = call_in_thread(getattr(marks, name), *args)
        assert not thread.is_alive() and "error" not in outcome


def test_a_writer_waits_for_the_lock_and_releases_it(marks, store):
    marks._LOCK.acquire()
    thread, outcome = call_in_thread(marks.add_frame, "p1", "a.png", b"x", timeout=0.3)
    assert thread.is_alive() and not store.marks_file.exists()
    marks._LOCK.release()
    thread.join(10)
    assert outcome == {"result": "a.png"} and not marks._LOCK.locked()


def test_threads_writing_and_reading_lose_nothing(marks, store):
    stop = threading.Event()
    problems = []

    def writer(worker):
        own = []
        for index in range(25):
            name = marks.add_frame("p1", f"w{worker}.png", bytes([index]))
            own.append(name)
            marks.set_marks("p1", name, [marks.Mark(worker, index)], reviewed=index % 2 == 0)
            if index % 5 == 4:
                assert marks.delete_frame("p1", own.pop(0))
        return own

    def reader():
        while not stop.is_set():
            try:
                counts = marks.summary("p1")
                if counts["total"] != counts["marked"] + counts["none"] + counts["pending"]:
                    problems.append(counts)
                marks.listing("p1")
                marks.training_set("p1")
            except Exception as error:  # noqa: BLE001 - collected for the assertion
                problems.append(error)

    results = {}
    writers = [threading.Thread(target=lambda w=w: results.__setitem__(w, writer(w))) for w in range(6)]
    readers = [threading.Thread(target=reader) for _ in range(3)]
    for thread in writers + readers:
        thread.start()
    for thread in writers:
        thread.join(60)
    stop.set()
    for thread in readers:
        thread.join(10)
    assert problems == []
    frames = store.document()["frames"]
    assert sorted(frames) == sorted(n for own in results.values() for n in own)
    assert all(frames[n]["points"] for own in results.values() for n in own)


def worker_process(root, worker, start):
    os.environ["TARNEL_ARTIFACTS"] = root
    import tarnel.inspection.modules.dent.marks as marks

    start.wait()
    names = [marks.add_frame("p1", f"{worker}.png", bytes([worker, i])) for i in range(40)]
    for index, name in enumerate(names):
        marks.set_marks("p1", name, [marks.Mark(worker, index)])


def test_processes_changing_one_store_lose_nothing(store, root):
    context = multiprocessing.get_context("spawn")
    start = context.Event()
    workers = [context.Process(target=worker_process, args=(str(root), w, start)) for w in range(4)]
    for process in workers:
        process.start()
    start.set()
    for process in workers:
        process.join(120)
    assert [p.exitcode for p in workers] == [0, 0, 0, 0]
    frames = store.document()["frames"]
    assert len(frames) == 160
    for worker in range(4):
        own = [f"{worker}.png"] + [f"{worker}_{n}.png" for n in range(1, 40)]
        assert [frames[n]["points"][0]["y"] for n in own] == [float(i) for i in range(40)]
        assert all(frames[n]["points"][0]["x"] == worker for n in own)
    assert not (store.bundle / "marks.json.tmp").exists()


def test_a_writer_in_another_process_waits_for_the_file_lock(marks, store, root):
    marks.add_frame("p1", "a.png", b"x")
    with open(store.bundle / "marks.json.lock", "r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        child = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent("""
                import tarnel.inspection.modules.dent.marks as marks
                print(marks.add_frame("p1", "b.png", b"y"), flush=True)
            """)],
            stdout=subprocess.PIPE,
            text=True,
            env={**os.environ, "TARNEL_ARTIFACTS": str(root)},
        )  # fmt: skip
        time.sleep(1.0)
        assert child.poll() is None
        assert list(marks.load("p1")["frames"]) == ["a.png"]
        assert marks.summary("p1")["total"] == 1
        fcntl.flock(held, fcntl.LOCK_UN)
    assert child.communicate(timeout=30)[0].strip() == "b.png"
    assert list(json.loads(store.marks_file.read_text())["frames"]) == ["a.png", "b.png"]


def test_lock_file_survives_clear(marks, store):
    marks.add_frame("p1", "a.png", b"x")
    marks.clear("p1")
    assert (store.bundle / "marks.json.lock").exists()
    assert marks.clear("p1") == 0


OPERATIONS = {
    "add_frame": lambda m: m.add_frame("p1", "b.png", b"y"),
    "set_marks": lambda m: m.set_marks("p1", "a.png", [m.Mark(1, 2)]),
    "delete_frame": lambda m: m.delete_frame("p1", "a.png"),
    "clear": lambda m: m.clear("p1"),
    "_save": lambda m: m._save("p1", m.load("p1")),
    "load": lambda m: m.load("p1"),
    "summary": lambda m: m.summary("p1"),
    "listing": lambda m: m.listing("p1"),
    "training_set": lambda m: m.training_set("p1"),
    "frame_path": lambda m: m.frame_path("p1", "a.png"),
}


@pytest.mark.parametrize("switched_off", [False, True], ids=["left-on", "switched-off"])
@pytest.mark.parametrize("name", OPERATIONS)
def test_the_collector_stays_as_the_caller_and_called_code_leave_it(marks, store, monkeypatch, name, switched_off):
    marks.add_frame("p1", "a.png", b"x", reviewed=True)
    seen = []
    sibling = marks.paths

    class Sibling:
        @staticmethod
        def product_bundle_dir(product_id, module_name):
            seen.append(gc.isenabled())
            if switched_off and len(seen) == 2:
                gc.disable()
            return sibling.product_bundle_dir(product_id, module_name)

    monkeypatch.setattr(marks, "paths", Sibling)
    try:
        OPERATIONS[name](marks)
        after = gc.isenabled()
    finally:
        gc.enable()
    off_from = 2 if switched_off else len(seen)
    assert seen == [True] * min(off_from, len(seen)) + [False] * (len(seen) - off_from)
    assert after is (len(seen) < off_from or not switched_off)


def test_other_threads_see_the_collector_on_while_a_change_waits_for_its_file(marks, store):
    marks.add_frame("p1", "a.png", b"x")
    document = store.marks_file.read_bytes()
    store.marks_file.unlink()
    os.mkfifo(store.marks_file)  # reading it waits, the interpreter lock released, for a writer
    outcome = {}
    change = threading.Thread(target=lambda: outcome.update(record=marks.set_marks("p1", "a.png", [])))
    change.start()
    while True:
        try:
            writer = os.open(store.marks_file, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as error:
            assert error.errno == errno.ENXIO  # no reader yet
            time.sleep(0.001)
    enabled_meanwhile = gc.isenabled()
    os.write(writer, document)
    os.close(writer)
    change.join(10)
    assert enabled_meanwhile and outcome == {"record": {"points": [], "reviewed": True}}
