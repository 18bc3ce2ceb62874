"""The plain-Python store, the oracle of the differential tests and the baseline of the benchmark,
does what the module does: the same results, errors and files for the same calls."""

import functools
import json
import os
import tempfile
from pathlib import Path

from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import tarnel.inspection.modules.dent.marks as marks

FIXTURES = settings(suppress_health_check=[HealthCheck.function_scoped_fixture], deadline=None)

names = st.sampled_from(["a.png", "a_1.png", "a", "불량 01.png", "..", ".", "", "../up.png", "b\\c", "x.tar.gz"])
MARKS_FILES = [
    b"{broken", b"[]", b'{"schema": 1}', b"\xff", b'{"frames": {}, "extra": [1]}', b'{"frames": null}',
    b'{"frames": {"../up.png": {"reviewed": true}, "ok.png": {"points": [{"x": 1, "y": 2}], "reviewed": 1},'
    b' "a.png": {"points": [], "other": "kept"}, "": {"reviewed": "no"}}}',
]  # fmt: skip
steps = st.lists(
    st.one_of(
        st.tuples(st.just("add_frame"), names, st.binary(max_size=2), st.sampled_from([False, True, 0, "yes"])),
        st.tuples(
            st.just("set_marks"),
            names,
            st.lists(st.tuples(st.integers(-5, 9), st.floats(-1, 1), st.sampled_from([25.0, 12.35])), max_size=2),
            st.booleans(),
        ),
        st.tuples(st.just("delete_frame"), names),
        st.tuples(st.just("frame_path"), names),
        st.tuples(st.just("clear")),
        st.tuples(st.just("write marks file"), st.sampled_from(MARKS_FILES)),
        st.tuples(st.sampled_from(["place image", "place link"]), st.sampled_from(["a.png", "a_1.png", "up.png"])),
    ),
    max_size=10,
)

CALLS = {
    "add_frame": lambda store, name, image, reviewed: store.add_frame("p1", name, image, reviewed=reviewed),
    "set_marks": lambda store, name, points, reviewed: store.set_marks(
        "p1", name, [store.Mark(*point) for point in points], reviewed=reviewed
    ),
    "delete_frame": lambda store, name: store.delete_frame("p1", name),
    "frame_path": lambda store, name: store.frame_path("p1", name),
    "clear": lambda store: store.clear("p1"),
}
VIEWS = ["load", "summary", "listing", "training_set"]


def arrange(bundle: Path, step: str, argument) -> None:
    """What a person or another program leaves in the store by hand."""
    if step == "write marks file":
        bundle.mkdir(parents=True, exist_ok=True)
        (bundle / "marks.json").write_bytes(argument)
    else:
        path = bundle / "frames" / argument
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.exists() or path.is_symlink():
            return
        if step == "place image":
            path.write_bytes(b"by hand")
        else:
            path.symlink_to(bundle / "missing")


def trace(store, root: Path, script) -> list:
    """Every result and error of the script's calls, each followed by what the readers see, and
    at the end every file of the store, with the root's path taken out."""
    os.environ["TARNEL_ARTIFACTS"] = str(root)
    bundle = root / "products" / "p1" / "dent"

    def seen(call):
        try:
            value = call()
        except Exception as error:  # noqa: BLE001 - compared between the two stores
            value = [type(error).__name__, error.args, str(error.__cause__)]
        return json.dumps(value, default=str, ensure_ascii=False).replace(str(root), "<root>")

    lines = []
    for step, *arguments in script:
        if step in CALLS:
            lines.append(seen(functools.partial(CALLS[step], store, *arguments)))
        else:
            arrange(bundle, step, *arguments)
        lines.extend(seen(functools.partial(getattr(store, view), "p1")) for view in VIEWS)
    files = sorted(bundle.rglob("*")) if bundle.exists() else []
    lines.extend(f"{p.relative_to(bundle)}: {p.read_bytes() if p.is_file() else 'directory'}" for p in files)
    return lines


@FIXTURES
@given(script=steps)
@example(script=[("write marks file", b"{broken"), ("add_frame", "a.png", b"x", False), ("clear",)])
@example(script=[("add_frame", "a.png", b"x", True), ("place link", "a_1.png"), ("add_frame", "a.png", b"y", False)])
@example(script=[("write marks file", MARKS_FILES[-1]), ("place image", "up.png"), ("delete_frame", "../up.png")])
def test_the_plain_store_does_what_the_module_does(reference, tmp_path, monkeypatch, script):
    monkeypatch.setenv("TARNEL_ARTIFACTS", "")
    run = Path(tempfile.mkdtemp(dir=tmp_path))
    assert trace(reference, run / "plain", script) == trace(marks, run / "module", script)
