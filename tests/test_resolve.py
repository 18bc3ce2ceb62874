"""frame_path resolves its paths as this interpreter's pathlib and posixpath.realpath do, on trees of
every kind: the same result and the state pathlib leaves in it, the same errors, the same lstat,
readlink, stat and getcwd calls in the same order; and with any object that resolution rests on
patched, the same calls of it."""

import importlib.util
import inspect
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tarnel.paths

VERSION = sys.version_info[:2]
HOST_CHECKS = Path(__file__).with_name("test_host_checks.py")


def frames_tree(*entries):
    """A store's bundle: `frames/` holding `entries` (name: bytes for a file, a str for a symbolic
    link's target, where "{frames}" stands for the frames directory and "{outside}" for a
    directory beside the artifacts root)."""
    return {f"frames/{name}": content for name, content in entries}


CHAIN = [(f"c{index}", f"c{index + 1}") for index in range(45)] + [("c45", "a.png")]

# tree id: (bundle entries, name asked for)
CASES = {
    "plain": (frames_tree(("a.png", b"a")), "a.png"),
    "missing frame": (frames_tree(("a.png", b"a")), "b.png"),
    "missing frames dir": ({"marks.json": b"{}"}, "a.png"),
    "no store": ({}, "a.png"),
    "link inside": (frames_tree(("a.png", b"a"), ("in.png", "a.png")), "in.png"),
    "link inside, absolute": (frames_tree(("a.png", b"a"), ("abs.png", "{frames}/a.png")), "abs.png"),
    "link out": (frames_tree(("out.png", "../../../../outside.png")), "out.png"),
    "link out, absolute": (frames_tree(("out.png", "{outside}/x.png")), "out.png"),
    "link to the frames dir": (frames_tree(("here", ".")), "here"),
    "link to the store": (frames_tree(("up", "..")), "up"),
    "chain": (frames_tree(("a.png", b"a"), ("l1", "l2"), ("l2", "./l3"), ("l3", "{frames}/a.png")), "l1"),
    "long chain": (frames_tree(("a.png", b"a"), *CHAIN), "c0"),
    "loop": (frames_tree(("l1", "l2"), ("l2", "l1")), "l1"),
    "self loop": (frames_tree(("self", "self")), "self"),
    "loop, then more": (frames_tree(("x.png", "loop/y.png"), ("loop", "loop")), "x.png"),
    "dangling": (frames_tree(("d.png", "nowhere.png")), "d.png"),
    "dangling out": (frames_tree(("d.png", "/nonexistent/x.png")), "d.png"),
    "dangling into a file": (frames_tree(("a.png", b"a"), ("d.png", "a.png/x")), "d.png"),
    ".. in the target": (frames_tree(("a.png", b"a"), ("up.png", "../frames/./a.png")), "up.png"),
    ".. past the root": (frames_tree(("a.png", b"a"), ("up.png", "../../../../../../../../../..//x")), "up.png"),
    "..s in a row": (frames_tree(("a.png", b"a"), ("d", "{frames}/sub/../.."), ("sub", b"")), "d"),
    "name .": (frames_tree(("a.png", b"a")), "."),
    "name ..": (frames_tree(("a.png", b"a")), ".."),
    "empty name": (frames_tree(("frame", b"f")), ""),
    "leading out": (frames_tree(("a.png", b"a")), "../x"),
    "korean": (frames_tree(("불량_01.png", b"k"), ("링크", "불량_01.png")), "링크"),
    "korean, spaced": (frames_tree(("불량_01.png", b"k")), "불량 01.png"),
    "frames dir a link": ({"real/a.png": b"a", "frames": "real"}, "a.png"),
    "frames dir a link out": ({"frames": "{outside}"}, "a.png"),
    "frames dir dangling": ({"frames": "gone"}, "a.png"),
    "frames dir a loop": ({"frames": "frames"}, "a.png"),
}


def build(bundle, entries, outside):
    for relative, content in entries.items():
        path = bundle / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            os.symlink(content.format(frames=bundle / "frames", outside=outside), path)


def arrange(tmp_path, monkeypatch, entries, root_kind):
    """The bundle `entries` of product p1 under an artifacts root reached as `root_kind` says."""
    shutil.rmtree(tmp_path / "t", ignore_errors=True)
    base = tmp_path / "t"
    (base / "outside").mkdir(parents=True)
    build(base / "artifacts" / "products" / "p1" / "dent", entries, base / "outside")
    if root_kind == "through a link":
        os.symlink(base / "artifacts", base / "alias")
        monkeypatch.setenv("TARNEL_ARTIFACTS", str(base / "alias"))
    elif root_kind == "relative":
        monkeypatch.chdir(base / "outside")
        monkeypatch.setenv("TARNEL_ARTIFACTS", "../artifacts")
    else:
        monkeypatch.setenv("TARNEL_ARTIFACTS", str(base / "artifacts"))
    tarnel.paths._bundle_dir.cache_clear()


def state(path):
    """Every slot of `path` that is set, with its value: what pathlib computed and kept."""
    names = [name for cls in type(path).__mro__ for name in getattr(cls, "__slots__", ())]
    return {name: (type(value), value) for name in names if (value := getattr(path, name, state)) is not state}


def error_details(error):
    if error is None:
        return None
    details = (getattr(error, name, None) for name in ("errno", "filename", "filename2"))
    return type(error), error.args, *map(repr, details), error.__suppress_context__


def case_sensitivity_calls():
    """How often 3.12's pathlib asked its cache whether its paths are case-sensitive."""
    cached = getattr(sys.modules["pathlib"], "_is_case_sensitive", None)
    return cached.cache_info()[:2] if hasattr(cached, "cache_info") else None


def outcome(action):
    """What `action` returned or raised, and how often pathlib's cache of case-sensitivity was asked."""
    before = case_sensitivity_calls()
    try:
        result = action()
    except Exception as error:  # noqa: BLE001 - compared between the two stores
        made = "raised", error_details(error), error_details(error.__context__), error_details(error.__cause__)
    else:
        made = type(result), str(result), state(result)
    after = case_sensitivity_calls()
    return made, after and tuple(count - was for count, was in zip(after, before, strict=True))


@pytest.mark.parametrize("root_kind", ["absolute", "through a link", "relative"])
@pytest.mark.parametrize("case", CASES)
def test_frame_path_resolves_as_pathlib(marks, plain_store, tmp_path, monkeypatch, case, root_kind):
    entries, name = CASES[case]
    arrange(tmp_path, monkeypatch, entries, root_kind)
    expected = outcome(lambda: plain_store.frame_path("p1", name))
    assert outcome(lambda: marks.frame_path("p1", name)) == expected


def test_a_vanished_current_directory_raises_as_getcwd_does(marks, plain_store, tmp_path, monkeypatch):
    entries, name = CASES["plain"]
    arrange(tmp_path, monkeypatch, entries, "relative")
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    monkeypatch.setenv("TARNEL_ARTIFACTS", str(tmp_path / "t" / "artifacts").replace(str(tmp_path), ".."))
    tarnel.paths._bundle_dir.cache_clear()
    expected = outcome(lambda: plain_store.frame_path("p1", name))
    assert expected[0][0] == "raised"
    assert outcome(lambda: marks.frame_path("p1", name)) == expected


@pytest.mark.parametrize("limit", [100, 110, 115, 400])
def test_links_nested_near_the_recursion_limit_resolve_as_the_host_does(
    marks, plain_store, tmp_path, monkeypatch, limit
):
    entries = frames_tree(("a.png", b"a"), *[(f"c{i}", f"c{i + 1}") for i in range(99)], ("c99", "a.png"))
    arrange(tmp_path, monkeypatch, entries, "absolute")
    name = "c0"
    depth = len(inspect.stack(0))
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + limit)
    try:
        expected = outcome(lambda: plain_store.frame_path("p1", name))
        actual = outcome(lambda: marks.frame_path("p1", name))
    finally:
        sys.setrecursionlimit(old)
    assert actual == expected


# The system calls of one frame_path, traced in a child: lstat (newfstatat or statx without
# following links), stat, readlink and getcwd, with their paths, between two markers.
TRACED = """
import os, sys
sys.path.insert(0, sys.argv[2])
if sys.argv[1] == "marks":
    from tarnel.inspection.modules.dent import marks as store
else:
    import store
name = sys.argv[3]
os.access("/marker-begin", 0)
try:
    store.frame_path("p1", name)
except Exception:
    pass
os.access("/marker-end", 0)
"""
CALL = re.compile(r'^(\w+)\((?:AT_FDCWD, )?"([^"]*)"(.*)$')


def traced_calls(which, name):
    output = subprocess.run(
        [
            "strace",
            "-qq",
            "-e",
            "trace=newfstatat,statx,lstat,stat,readlink,readlinkat,getcwd,access,faccessat,faccessat2",
            "-o",
            "/dev/stderr",
            sys.executable,
            "-c",
            TRACED,
            which,
            str(Path(__file__).parents[1] / "reference"),
            name,
        ],
        capture_output=True,
        text=True,
        timeout=60,
    ).stderr
    calls = []
    tracing = False
    for line in output.splitlines():
        if "/marker-begin" in line:
            tracing = True
        elif "/marker-end" in line:
            break
        elif tracing and (found := CALL.match(line)):
            call, path, rest = found.groups()
            if call in ("newfstatat", "statx", "lstat", "stat", "fstatat64"):
                call = "lstat" if "AT_SYMLINK_NOFOLLOW" in rest or call == "lstat" else "stat"
            calls.append((call, path, rest.rpartition("= ")[2]))
        elif tracing and line.startswith("getcwd("):
            calls.append(("getcwd", line.partition('"')[2].partition('"')[0], line.rpartition("= ")[2]))
    return calls


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize(
    ("case", "root_kind"),
    [
        ("plain", "absolute"),
        ("chain", "through a link"),
        ("loop", "absolute"),
        ("dangling", "relative"),
        ("frames dir a loop", "absolute"),
        (".. in the target", "relative"),
        ("korean", "absolute"),
    ],
)
def test_the_same_system_calls_in_the_same_order(tmp_path, monkeypatch, case, root_kind):
    entries, name = CASES[case]
    arrange(tmp_path, monkeypatch, entries, root_kind)
    expected = traced_calls("plain", name)
    assert expected
    assert traced_calls("marks", name) == expected


def host_checks_module():
    spec = importlib.util.spec_from_file_location("host_check_recipes", HOST_CHECKS)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


RECIPES = host_checks_module()
# Rows of other fast paths that the resolution rests on as well.
SHARED_ROWS = {
    "pathlib_os",
    "posixpath_os",
    "os_fspath",
    "posix_loaded",
    "posix_path",
    "path_stat",
    "path_with_segments",
    "posixpath_join",
    "posixpath_get_sep",
    "posixpath_isinstance",
    "posixpath_bytes",
    "posixpath_map",
    "path_str",
    "path_fspath",
}


def resolution_checks():
    """The rows of the host checks the resolution looks up, for this interpreter: its own block
    (from its opening comment on) and the shared rows it names."""
    table = re.sub(r"\\\n\s*", "", RECIPES.TABLE.read_text(encoding="utf-8"))
    own = table[table.index("/* resolve():") :]
    column = {(3, 11): 0, (3, 12): 1, (3, 13): 2}[VERSION]
    checks = []
    for text in (own, table):
        for row, _kind, name, every, separate in RECIPES.ROW.findall(text):
            owners = RECIPES.row_owners(every, separate)
            if owners[column] and (text is own or row in SHARED_ROWS):
                checks.append(f"{owners[column]}:{name}")
    return sorted(set(checks))


PATCHED_TREE = frames_tree(
    ("a.png", b"a"), ("l1", "l2"), ("l2", "../frames/a.png"), ("loop", "loop"), ("d.png", "nowhere")
)


@pytest.mark.parametrize("check", resolution_checks())
def test_a_patched_object_of_the_resolution_is_honoured(marks, plain_store, tmp_path, monkeypatch, check):
    owner_text, name, _ = RECIPES.CHECKS[check]

    def run(store):
        arrange(tmp_path, monkeypatch, PATCHED_TREE, "relative")
        log = []
        with monkeypatch.context() as patch:
            RECIPES.recipe_of(check)(patch, RECIPES.resolve(owner_text), name, log, check)
            outcomes = []
            for frame in ("a.png", "l1", "loop", "d.png", "x.png"):
                log.append(frame)
                outcomes.append(RECIPES.outcome(lambda frame=frame: store.frame_path("p1", frame)))
        return outcomes, log

    expected = run(plain_store)
    assert run(marks) == expected
