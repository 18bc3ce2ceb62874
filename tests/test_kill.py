"""A process killed at random moments while it changes a store never leaves it broken."""

import json
import os
import random
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

KILLS = int(os.environ.get("MARKS_KILLS", "200"))
STORES = 4

CHILD = textwrap.dedent(
    """
    import json, os, random, sys
    import tarnel.inspection.modules.dent.marks as marks

    report = open(sys.argv[1], "a", buffering=1, encoding="utf-8")
    rng = random.Random(int(sys.argv[2]))
    real_save = marks._save

    def reporting_save(product_id, data):
        report.write(json.dumps({"saving": data}, ensure_ascii=False) + "\\n")
        real_save(product_id, data)
        report.write('{"saved": true}\\n')

    renamed = []

    def reporting_rename(event, args):
        if event == "os.rename" and str(args[0]).endswith("marks.json.tmp"):
            with open(args[0], "rb") as written:
                report.write(json.dumps({"saving": json.loads(written.read())}, ensure_ascii=False) + "\\n")
            renamed.append(True)

    def change(operation, *args, **kwargs):
        operation(*args, **kwargs)
        if renamed:
            renamed.clear()
            report.write('{"saved": true}\\n')

    # Either the module's own _save, which writes a change of one record into the old text, seen
    # at its rename; or one that reports the document it is given.
    own_save = sys.argv[3] == "own"
    if own_save:
        sys.addaudithook(reporting_rename)
    else:
        marks._save = reporting_save

    def announce(op, name=None):
        report.write(json.dumps({"op": op, "name": name}, ensure_ascii=False) + "\\n")

    while True:
        frames = list(marks.load("p1")["frames"])
        roll = rng.random()
        if not frames or (roll < 0.5 and len(frames) < 150):
            announce("add")
            image = os.urandom(rng.randrange(100, 2000))
            change(marks.add_frame, "p1", rng.choice(["a.png", "불량 1.png", "scan"]), image, reviewed=roll < 0.1)
        elif roll < 0.8:
            name = rng.choice(frames)
            announce("set", name)
            points = [marks.Mark(rng.uniform(0, 640), rng.uniform(0, 480)) for _ in range(rng.randrange(4))]
            change(marks.set_marks, "p1", name, points, reviewed=roll < 0.75)
        elif roll < 0.995:
            name = rng.choice(frames)
            announce("delete", name)
            change(marks.delete_frame, "p1", name)
        else:
            announce("clear")
            change(marks.clear, "p1")
    """
)


class Reports:
    """What the child reported: the document it began to save and did not finish, if any, and
    the last change it began. A line cut short by the kill was never acted on."""

    def __init__(self, path: Path):
        self.path = path
        path.touch()
        self.offset = 0
        self.committed = None  # what the store held when the child was last seen
        self.unfinished = None
        self.last_operation: dict = {"op": None}
        self.saves = 0

    def read_new(self) -> None:
        with open(self.path, "rb+") as file:
            file.seek(self.offset)
            content = file.read()
            if content and not content.endswith(b"\n"):
                file.write(b"\n")  # keeps the next run's first line whole
                content += b"\n"
        self.offset += len(content)
        for line in content.decode("utf-8", errors="replace").splitlines():
            try:
                report = json.loads(line)
            except json.JSONDecodeError:
                continue
            if "saving" in report:
                self.unfinished = report["saving"]
            elif "saved" in report:
                self.committed, self.unfinished = self.unfinished, None
                self.saves += 1
            else:
                self.last_operation = report


def verify(bundle: Path, reports: Reports, stale: set) -> None:
    """Checks the store after a kill; `stale` collects records whose image an interrupted
    delete or clear had already removed (nothing is rolled back, so they stay)."""
    marks_file = bundle / "marks.json"
    on_disk = json.loads(marks_file.read_text(encoding="utf-8")) if marks_file.exists() else None
    allowed = [reports.committed] + ([reports.unfinished] if reports.unfinished is not None else [])
    assert on_disk in allowed
    last = reports.last_operation
    reports.committed, reports.unfinished, reports.last_operation = on_disk, None, {"op": None}
    if on_disk is None:
        return
    assert "frames" in on_disk and isinstance(on_disk["frames"], dict)
    for name in on_disk["frames"]:
        if last["op"] == "clear" or (last["op"] == "delete" and last["name"] == name):
            stale.add(name)
        assert name in stale or (bundle / "frames" / name).is_file(), name


def kill_repeatedly(root: Path, worker: int, kills: int, outcome: dict) -> None:
    rng = random.Random(worker)
    bundle = root / "products" / "p1" / "dent"
    root.mkdir(parents=True)
    reports = Reports(root / "report.jsonl")
    env = {**os.environ, "TARNEL_ARTIFACTS": str(root)}
    stale: set = set()
    for run in range(kills):
        reported = reports.path.stat().st_size
        save = "own" if worker % 2 else "reporting"
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(reports.path), str(rng.randrange(2**32)), save], env=env
        )
        # Start-up takes long on a slow machine: the kill comes at a random moment once work began.
        deadline = time.monotonic() + 30
        while reports.path.stat().st_size == reported and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
        time.sleep(rng.uniform(0, 0.2))
        child.kill()
        child.wait()
        reports.read_new()
        verify(bundle, reports, stale)
        outcome["kills"] = run + 1
    outcome["saves"] = reports.saves


def test_sigkill_at_random_moments(tmp_path):
    outcomes = [{} for _ in range(STORES)]
    errors = []

    def run(worker):
        try:
            kill_repeatedly(tmp_path / f"store{worker}", worker, KILLS // STORES, outcomes[worker])
        except BaseException as error:  # noqa: BLE001 - reported by the test
            errors.append(error)

    threads = [threading.Thread(target=run, args=(w,)) for w in range(STORES)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    assert sum(o["kills"] for o in outcomes) >= KILLS
    assert all(o["saves"] > KILLS // STORES for o in outcomes)
