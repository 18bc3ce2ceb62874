"""The store tool on healthy and damaged stores: what `check` finds, what `--repair` mends (and
that it changes nothing else, twice in a row, and while another process writes), and that the
other commands give what the module gives."""

import csv
import io
import json
import os
import subprocess
import sys
import textwrap

import pytest

from tarnel_dent_marks import tool

PRODUCT = "p1"


def run(*arguments):
    """The exit status of the tool and what it wrote to standard output."""
    out = io.StringIO()
    status = tool.main(list(arguments), out=out)
    return status, out.getvalue()


def run_json(*arguments):
    status, output = run(*arguments, "--json")
    return status, json.loads(output)


def found(report):
    return [(finding["kind"], finding["name"]) for finding in report["findings"]]


@pytest.fixture
def healthy(marks, root, store):
    """A store the module made: one frame marked, one looked at and clean, one pending."""
    for name in ("a.png", "b.png", "c.png"):
        marks.add_frame(PRODUCT, name, b"image " + name.encode())
    marks.set_marks(PRODUCT, "a.png", [marks.Mark(1.25, 2, r=7.5), marks.Mark(3, 4)])
    marks.set_marks(PRODUCT, "b.png", [])
    return store


def add_record(store, name):
    document = store.document()
    document["frames"][name] = {"points": [], "reviewed": True}
    store.write_document(document)


def link_outside(store, name):
    outside = store.bundle.parent / "outside.png"
    outside.write_bytes(b"elsewhere")
    (store.frames / name).symlink_to(outside)


# (how the store is damaged, the findings it makes, whether --repair mends them)
DAMAGE = {
    "image-without-record": (lambda s: (s.frames / "copied.png").write_bytes(b"x"), ["copied.png"], True),
    "leftover-temporary-file": (lambda s: (s.bundle / "marks.json.tmp").write_text("{"), ["marks.json.tmp"], True),
    "record-without-image": (lambda s: (s.frames / "c.png").unlink(), ["c.png"], False),
    "name-not-plain": (
        lambda s: [add_record(s, "../up.png"), add_record(s, "a\\b.png")],
        ["../up.png", "a\\b.png"],
        False,
    ),
    "unusable-record": (
        lambda s: s.write_frames(
            {
                "a.png": [],
                "b.png": {"points": {"x": 1}, "reviewed": True},
                "c.png": {"points": [{"x": "1", "y": 2}], "reviewed": True},
            },
            images=["a.png", "b.png", "c.png"],
        ),
        ["a.png", "b.png", "c.png"],
        False,
    ),
    "name-not-a-frame-name": (lambda s: (s.frames / "my copy.png").write_bytes(b"x"), ["my copy.png"], False),
    "symbolic-link": (lambda s: link_outside(s, "link.png"), ["link.png"], False),
    "not-a-regular-file": (lambda s: (s.frames / "folder.png").mkdir(), ["folder.png"], False),
    "unusable-marks-file": (lambda s: s.marks_file.write_text('{"frames": {"a.png"'), ["marks.json"], False),
}


def test_a_healthy_store_is_clean(healthy):
    assert run_json("check", PRODUCT) == (
        0,
        {"store": str(healthy.bundle), "clean": True, "findings": [], "notes": []},
    )
    status, table = run("check", PRODUCT)
    assert (status, table.splitlines()[-1]) == (0, "clean")


@pytest.mark.parametrize(("damage", "names", "repairable"), DAMAGE.values(), ids=DAMAGE.keys())
def test_check_finds_each_kind_of_damage_and_repair_mends_only_what_it_may(healthy, request, damage, names, repairable):
    kind = request.node.callspec.id
    damage(healthy)
    status, report = run_json("check", PRODUCT)
    assert (status, found(report)) == (1, [(kind, name) for name in names])
    status, table = run("check", PRODUCT)
    assert status == 1 and tool.KINDS[kind] in table and table.splitlines()[-1] == f"{len(names)} finding(s)"

    before = healthy.snapshot()
    status, report = run_json("check", "--repair", PRODUCT)
    if repairable:
        assert (status, report["findings"], len(report["repaired"])) == (0, [], len(names))
        assert run_json("check", PRODUCT)[0] == 0
    else:
        assert (status, found(report), report["repaired"]) == (1, [(kind, name) for name in names], [])
        assert healthy.snapshot() == before


def test_images_without_record_are_adopted_pending_and_nothing_else_changes(marks, healthy):
    records = healthy.document()["frames"]
    for name in ("z.png", "불량_02.png", "line_7.jpg"):
        (healthy.frames / name).write_bytes(b"copied " + name.encode())
    (healthy.bundle / "marks.json.tmp").write_text("{")

    status, report = run_json("check", "--repair", PRODUCT)
    assert status == 0
    assert sorted(found({"findings": report["repaired"]})) == [
        ("image-without-record", "line_7.jpg"),
        ("image-without-record", "z.png"),
        ("image-without-record", "불량_02.png"),
        ("leftover-temporary-file", "marks.json.tmp"),
    ]
    frames = healthy.document()["frames"]
    assert {name: frames[name] for name in records} == records  # the reviews are as they were
    assert sorted(frames) == sorted(os.listdir(healthy.frames))  # every image is a record
    pending = {row["name"] for row in marks.listing(PRODUCT) if not row["reviewed"]}
    assert pending == {"c.png", "z.png", "불량_02.png", "line_7.jpg"}  # none trains unreviewed
    assert [name for name, _, _ in marks.training_set(PRODUCT)] == ["a.png", "b.png"]
    assert not (healthy.bundle / "marks.json.tmp").exists()

    # A second repair finds nothing to do and writes nothing.
    written = healthy.marks_file.stat().st_mtime_ns, healthy.marks_file.read_bytes()
    assert run_json("check", "--repair", PRODUCT) == (
        0,
        {"store": str(healthy.bundle), "clean": True, "findings": [], "notes": [], "repaired": []},
    )
    assert (healthy.marks_file.stat().st_mtime_ns, healthy.marks_file.read_bytes()) == written


def test_a_leftover_temporary_file_is_kept_while_marks_json_is_unusable(healthy):
    """It may hold the last document a save wrote: the person repairing the store decides."""
    healthy.marks_file.write_bytes(b"\xff not text")
    (healthy.bundle / "marks.json.tmp").write_text(json.dumps({"schema": 1, "frames": {}}))
    (healthy.frames / "copied.png").write_bytes(b"x")
    before = healthy.snapshot()
    status, report = run_json("check", "--repair", PRODUCT)
    assert (status, report["repaired"]) == (1, [])
    assert found(report) == [("leftover-temporary-file", "marks.json.tmp"), ("unusable-marks-file", "marks.json")]
    assert healthy.snapshot() == before


def test_a_file_not_in_the_writers_text_is_a_note_not_damage(healthy):
    healthy.marks_file.write_text(json.dumps(healthy.document(), indent=4), encoding="utf-8")
    status, report = run_json("check", PRODUCT)
    assert (status, found(report), found({"findings": report["notes"]})) == (
        0,
        [],
        [("not-writer-text", "marks.json")],
    )


WRITER = textwrap.dedent(
    """
    import sys
    import tarnel.inspection.modules.dent.marks as marks
    names = [marks.add_frame("p1", f"w{i}.png", b"written %d" % i) for i in range(int(sys.argv[1]))]
    print(*names, sep="\\n")
    """
)


def test_repair_racing_a_writer_process_loses_nothing(marks, healthy, root):
    writer = subprocess.Popen(
        [sys.executable, "-c", WRITER, "120"],
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "TARNEL_ARTIFACTS": str(root)},
    )
    copied = []
    while writer.poll() is None:
        name = f"h{len(copied)}.png"
        (healthy.frames / name).write_bytes(b"copied")
        copied.append(name)
        assert run("check", "--repair", PRODUCT)[0] in (0, 1)
    written = writer.stdout.read().split()
    assert writer.returncode == 0 and len(written) == 120
    run("check", "--repair", PRODUCT)

    frames = healthy.document()["frames"]
    assert sorted(frames) == sorted(os.listdir(healthy.frames))
    assert set(written) | set(copied) | {"a.png", "b.png", "c.png"} == set(frames)
    assert all(frames[name] == {"points": [], "reviewed": False} for name in written + copied)
    assert run_json("check", PRODUCT) == (
        0,
        {"store": str(healthy.bundle), "clean": True, "findings": [], "notes": []},
    )


def test_export_is_the_training_set_with_each_points_r(marks, healthy):
    marks.add_frame(PRODUCT, "gone.png", b"x", reviewed=True)
    (healthy.frames / "gone.png").unlink()  # reviewed, but training passes over it: so does export
    training = marks.training_set(PRODUCT)
    radii = {"a.png": [7.5, 25.0], "b.png": []}

    status, output = run("export", PRODUCT)
    assert status == 0
    assert [json.loads(line) for line in output.splitlines()] == [
        {
            "name": name,
            "path": str(path),
            "points": [{"x": x, "y": y, "r": r} for (x, y), r in zip(points, radii[name], strict=True)],
        }
        for name, path, points in training
    ]

    status, output = run("export", "--csv", PRODUCT)
    assert status == 0
    assert list(csv.reader(io.StringIO(output))) == [
        ["name", "path", "x", "y", "r"],
        ["a.png", str(healthy.frames / "a.png"), "1.2", "2.0", "7.5"],  # as Mark.as_dict rounds it
        ["a.png", str(healthy.frames / "a.png"), "3.0", "4.0", "25.0"],
        ["b.png", str(healthy.frames / "b.png"), "", "", ""],
    ]


def test_summary_and_list_give_what_the_module_gives(marks, healthy):
    assert run_json("summary", PRODUCT) == (0, marks.summary(PRODUCT))
    assert run_json("list", PRODUCT) == (0, marks.listing(PRODUCT))
    status, table = run("summary", PRODUCT)
    assert status == 0 and table.splitlines()[1].split()[:2] == ["total", "3"]
    status, table = run("list", PRODUCT)
    assert status == 0 and [line.split() for line in table.splitlines()] == [
        ["name", "state", "points"],
        ["c.png", "pending", "0"],
        ["a.png", "reviewed", "2"],
        ["b.png", "reviewed", "0"],
    ]


@pytest.mark.parametrize("command", [["summary"], ["list"], ["check"], ["check", "--repair"], ["export"]])
@pytest.mark.parametrize("product", ["missing", ".."])
def test_a_store_that_is_not_there_is_an_error(root, capsys, command, product):
    assert run(*command, product) == (2, "")
    assert capsys.readouterr().err.startswith("tarnel-dent-marks: error: ")


@pytest.mark.parametrize("command", ["summary", "list", "export"])
def test_a_record_the_module_cannot_read_is_an_error_that_points_to_check(store, capsys, command):
    store.write_frames({"a.png": [], "b.png": {"points": [], "reviewed": True}}, images=["a.png", "b.png"])
    assert run(command, PRODUCT) == (2, "")
    assert capsys.readouterr().err.endswith("(`tarnel-dent-marks check p1` names the records the module cannot read)\n")
    assert found(run_json("check", PRODUCT)[1]) == [("unusable-record", "a.png")]


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    ("stream", "delay", "shown"), [(Terminal, 0, True), (Terminal, 60, False), (io.StringIO, 0, False)]
)
def test_a_progress_line_only_on_a_terminal_and_after_the_delay(healthy, stream, delay, shown):
    for n in range(50):
        (healthy.frames / f"x{n}.png").write_bytes(b"x")
    progress = tool.Progress("checking frames", stream(), delay=delay)
    tool.examine(PRODUCT, progress)
    progress.finish()
    written = progress.stream.getvalue()
    assert ("checking frames: 1 of 53" in written) is shown
    assert written.endswith("\r\x1b[K") is shown
