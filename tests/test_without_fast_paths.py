"""With a fast path turned off (MARKS_WITHOUT_FAST_PATHS, read when the module is imported, so in a
child process of its own) the module makes the host call the path stands for, and still does what
the plain store does."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

# Each fast path, and the function of the standard library's Python code its host call runs more
# often when it is off (None where that code is written in C, or the path saves no host call).
FAST_PATHS = {
    "exists": "exists",
    "join": "__truediv__",
    "path_text": "__str__",
    "direct_read": "read_text",
    "direct_write": "write_text",
    "frame_reads": None,
    "in_place": None,
    "json_writer": "dumps",
    "json_reader": "loads",
    "sort": None,
    "resolve": "resolve",
}

HAND_MADE = (
    b'{"frames": {"../up.png": {"reviewed": true}, "ok.png": {"points": [{"x": 1, "y": 2}], "reviewed": 1},'
    b' "\xeb\xb6\x88\xeb\x9f\x89.png": {"points": []}}, "extra": [1.5]}'
)
# Scripts of calls and hand-made files (as tests/test_reference.py runs them): Korean names,
# numbered names, symlinks in frames/, and marks files that are not the writer's text.
SCRIPTS = [
    [
        ("add_frame", "불량 01.png", b"x", False),
        ("add_frame", "불량 01.png", b"y", True),
        ("set_marks", "불량 01.png", [(1, 0.5, 25.0), (3, -1, 12.35)], True),
        ("frame_path", "불량 01.png"),
        ("delete_frame", "불량 01_1.png"),
    ],
    [
        ("add_frame", "a.png", b"x", True),
        ("place link", "a_1.png"),
        ("add_frame", "a.png", b"y", False),
        ("set_marks", "a.png", [], True),
        ("frame_path", "a_1.png"),
        ("delete_frame", "a_2.png"),
        ("clear",),
    ],
    [
        ("write marks file", HAND_MADE),
        ("place image", "up.png"),
        ("delete_frame", "../up.png"),
        ("set_marks", "ok.png", [(1, 2, 12.35)], False),
        ("add_frame", "ok.png", b"z", "yes"),
    ],
    [("write marks file", b"{broken"), ("add_frame", "a.png", b"x", False), ("clear",)],
]

CHILD = """
import collections, json, os, sys, tempfile
from pathlib import Path

sys.path[:0] = [sys.argv[1], str(Path(sys.argv[1]).parent)]
import tarnel.inspection.modules.dent.marks as marks
from reference import store as reference
from test_reference import trace
from test_without_fast_paths import SCRIPTS

root = Path(sys.argv[2])
differences = []
for index, script in enumerate(SCRIPTS):
    plain, module = trace(reference, root / f"plain-{index}", script), trace(marks, root / f"module-{index}", script)
    differences += [[index, p, m] for p, m in zip(plain, module) if p != m] + [[index, len(plain), len(module)]] * (
        len(plain) != len(module)
    )

os.environ["TARNEL_ARTIFACTS"] = str(root / "calls")
library = tuple(
    module.__file__ for name, module in list(sys.modules.items())
    if name.partition(".")[0] in ("pathlib", "json") and getattr(module, "__file__", None)
)
calls = collections.Counter()

def profile(frame, event, arg):
    if event == "call" and frame.f_code.co_filename.startswith(library):
        calls[frame.f_code.co_name] += 1

marks.add_frame("p", "불량.png", b"x")
sys.setprofile(profile)
name = marks.add_frame("p", "불량.png", b"y")
marks.set_marks("p", name, [marks.Mark(1, 2)])
marks.summary("p"), marks.listing("p"), marks.training_set("p"), marks.frame_path("p", name)
marks.delete_frame("p", name)
marks._save("p", marks.load("p"))
sys.setprofile(None)
print(json.dumps({"differences": differences, "calls": calls}, ensure_ascii=False, default=repr))
"""


def run_child(root: Path, fast_paths_off: str) -> subprocess.CompletedProcess:
    environment = {**os.environ, "MARKS_WITHOUT_FAST_PATHS": fast_paths_off}
    tests = str(Path(__file__).resolve().parent)
    return subprocess.run(
        [sys.executable, "-c", CHILD, tests, str(root)], capture_output=True, text=True, env=environment, timeout=120
    )


def outcome(root: Path, fast_paths_off: str) -> dict:
    result = run_child(root, fast_paths_off)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def all_on(tmp_path_factory):
    return outcome(tmp_path_factory.mktemp("all-on"), "")


@pytest.mark.parametrize("fast_path", FAST_PATHS)
def test_a_fast_path_turned_off_makes_the_host_call(all_on, tmp_path, fast_path):
    off = outcome(tmp_path, fast_path)
    assert off["differences"] == []
    host_function = FAST_PATHS[fast_path]
    if host_function:
        assert off["calls"].get(host_function, 0) > all_on["calls"].get(host_function, 0)
    else:
        assert off["calls"] == all_on["calls"]


def test_every_fast_path_turned_off_at_once(all_on, tmp_path):
    off = outcome(tmp_path, ",".join(FAST_PATHS))
    assert off["differences"] == []
    for host_function in filter(None, FAST_PATHS.values()):
        assert off["calls"].get(host_function, 0) > all_on["calls"].get(host_function, 0)


@pytest.mark.parametrize("variable", ["exist", "exists,Join", " exists"])
def test_a_name_that_is_no_fast_path_stops_the_import(tmp_path, variable):
    result = run_child(tmp_path, variable)
    assert result.returncode != 0
    assert f"ValueError: MARKS_WITHOUT_FAST_PATHS names no fast path: {variable.split(',')[-1]}" in result.stderr
