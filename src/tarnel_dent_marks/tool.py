"""`tarnel-dent-marks`: shows, checks, repairs and exports a product's marking store.

Built on the module's own functions only; a repair takes the store's locks as every change of
the module takes them (`_LOCK`, then the exclusive flock of marks.json.lock) and saves with the
module's `_save`, so it never races the marking screen or the line. The module itself keeps no
command line; this file belongs to the tarnel-dent-marks distribution and to no toolkit package.

Exit status: 0 done (for `check`: the store is clean), 1 `check` found damage (after
`--repair`: damage that it does not repair remains), 2 an error (no such store, a file that
cannot be read, a bad command line).
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import dataclasses
import fcntl
import importlib.metadata
import json
import os
import stat
import sys
import time
import unicodedata
from collections.abc import Iterator
from pathlib import Path
from typing import Any, TextIO

import tarnel.inspection.modules.dent.marks as marks

PROGRAM = "tarnel-dent-marks"
LOCK_FILE = "marks.json.lock"


class StoreError(Exception):
    """A store that cannot be examined: reported as an error (exit status 2)."""


# Kinds of finding: the label a person reads, and whether `--repair` mends it.
KINDS = {
    "unusable-marks-file": "unusable marks.json",
    "leftover-temporary-file": "leftover marks.json.tmp",
    "image-without-record": "image without record",
    "record-without-image": "record without image",
    "name-not-plain": "name not one plain component",
    "unusable-record": "unusable record",
    "name-not-a-frame-name": "file name not a frame name",
    "symbolic-link": "symbolic link in frames/",
    "not-a-regular-file": "not a regular file in frames/",
}
# Not damage: reported, but the store counts as clean with it.
NOTES = {"not-writer-text": "marks.json not in the writer's text"}


@dataclasses.dataclass
class Finding:
    kind: str
    name: str
    detail: str

    def as_dict(self) -> dict[str, str]:
        return dataclasses.asdict(self)


@dataclasses.dataclass
class Examination:
    """What one look at a store found, and the document it read (None when unusable)."""

    findings: list[Finding]
    notes: list[Finding]
    document: dict[str, Any] | None
    adoptable: list[str]  # images without record that a repair may add


class Progress:
    """A line on standard error, shown once the work has run for a second, on a terminal only."""

    def __init__(self, what: str, stream: TextIO = sys.stderr, delay: float = 1.0):
        self.what = what
        self.stream = stream
        self.start = time.monotonic()
        self.delay = delay
        self.shown = False
        self.last = 0.0
        self.enabled = stream.isatty()

    def update(self, done: int, total: int) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self.start < self.delay or now - self.last < 0.1:
            return
        self.last = now
        self.shown = True
        self.stream.write(f"\r{self.what}: {done:,} of {total:,}")
        self.stream.flush()

    def finish(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def is_plain_component(name: str) -> bool:
    """Whether `name` names an entry of the frames directory itself, as the module requires."""
    return name not in ("", ".", "..") and not any(character in name for character in "/\\\0")


def existing_bundle(product_id: str) -> Path:
    bundle = marks.bundle_dir(product_id)
    if not bundle.is_dir():
        raise StoreError(f"no store for product {product_id!r} at {bundle}")
    return bundle


def read_document(product_id: str) -> tuple[dict[str, Any] | None, bytes | None, str]:
    """The marks document as the module loads it, the file's bytes, and why it is unusable ("" when
    it is usable or missing). `load` gives the empty document for an unusable file; the file itself
    tells the two apart."""
    path = marks.marks_path(product_id)
    try:
        document = marks.load(product_id)
    except ValueError as error:  # text that is not UTF-8
        return None, None, f"cannot be read as text: {error}"
    try:
        content = path.read_bytes()
    except FileNotFoundError:
        return document, None, ""
    if document["frames"]:
        return document, content, ""
    try:
        parsed = json.loads(content.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        return None, content, f"not JSON: {error}"
    if not isinstance(parsed, dict) or "frames" not in parsed:
        return None, content, "not a marks document (an object with frames)"
    return parsed, content, ""


def examine(product_id: str, progress: Progress | None = None) -> Examination:
    existing_bundle(product_id)
    frames_dir = marks.frames_dir(product_id)
    findings: list[Finding] = []
    notes: list[Finding] = []
    document, content, unusable = read_document(product_id)

    temporary = marks.marks_path(product_id).with_suffix(".json.tmp")
    if os.path.lexists(temporary):
        detail = "left by a save that did not finish"
        if unusable:
            detail += "; kept while marks.json is unusable: it may be the latest document"
        findings.append(Finding("leftover-temporary-file", temporary.name, detail))

    if unusable or document is None:
        findings.append(Finding("unusable-marks-file", "marks.json", f"{unusable}; repair it by hand"))
        return Examination(findings, notes, None, [])
    frames = document["frames"]
    if not isinstance(frames, dict):
        findings.append(Finding("unusable-marks-file", "marks.json", "frames is not an object; repair it by hand"))
        return Examination(findings, notes, None, [])

    if content is not None:
        written = json.dumps(document, ensure_ascii=False, indent=2).encode("utf-8")
        if content != written:
            notes.append(
                Finding(
                    "not-writer-text",
                    "marks.json",
                    "not the text the module writes; each change rereads the whole file until the next save",
                )
            )

    entries = scan_frames(frames_dir, progress)
    adoptable = []
    for name, mode in entries.items():
        if stat.S_ISLNK(mode):
            findings.append(Finding("symbolic-link", name, "never adopted; the store keeps its images itself"))
        elif not stat.S_ISREG(mode):
            findings.append(Finding("not-a-regular-file", name, "never adopted"))
        elif name not in frames:
            if marks._safe_name(name) != name:
                detail = f"frame_path would name {marks._safe_name(name)}; rename the file, then repair"
                findings.append(Finding("name-not-a-frame-name", name, detail))
            else:
                findings.append(Finding("image-without-record", name, "a repair adds it as a pending frame"))
                adoptable.append(name)
    for name, record in frames.items():
        if problem := record_problem(record):
            findings.append(Finding("unusable-record", name, f"{problem}; the module's readers may fail on it"))
        if not is_plain_component(name):
            findings.append(Finding("name-not-plain", str(name), "training and deleting pass over this record"))
        elif name not in entries:
            findings.append(Finding("record-without-image", name, f"no file frames/{name}"))
    return Examination(findings, notes, document, adoptable)


def record_problem(record: Any) -> str:
    """What keeps the module's readers from reading a frame record ("" when nothing does)."""
    if not isinstance(record, dict):
        return "not an object"
    points = record.get("points")
    if points is not None and not isinstance(points, list):
        return "points is not a list"
    for point in points or []:
        if not isinstance(point, dict) or not all(
            isinstance(point.get(axis), int | float) and not isinstance(point.get(axis), bool) for axis in "xy"
        ):
            return "a point whose x or y is not a number"
    return ""


def scan_frames(frames_dir: Path, progress: Progress | None) -> dict[str, int]:
    """Every entry of the frames directory with its mode, links not followed."""
    try:
        names = sorted(os.listdir(frames_dir))
    except FileNotFoundError:
        return {}
    entries = {}
    for done, name in enumerate(names, 1):
        try:
            entries[name] = os.lstat(frames_dir / name).st_mode
        except FileNotFoundError:
            continue  # removed meanwhile
        if progress is not None:
            progress.update(done, len(names))
    return entries


@contextlib.contextmanager
def locked_store(product_id: str) -> Iterator[None]:
    """The locks of a change: `_LOCK`, then the exclusive flock of marks.json.lock, then a listing
    of the store's directory (on a network file system, it makes the client see the last save)."""
    with marks._LOCK:
        bundle = existing_bundle(product_id)
        descriptor = os.open(bundle / LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            os.listdir(bundle)
            yield
        finally:
            os.close(descriptor)


def repair(product_id: str, progress: Progress | None = None) -> tuple[list[Finding], Examination]:
    """Under the store's locks: adds each image without a record as a pending frame and removes a
    leftover temporary file; changes nothing else. What it did, and the store as it left it."""
    done: list[Finding] = []
    with locked_store(product_id):
        found = examine(product_id, progress)
        if found.document is None:
            return done, found  # an unusable marks.json: nothing is saved over it
        temporary = marks.marks_path(product_id).with_suffix(".json.tmp")
        if os.path.lexists(temporary) and not os.path.isdir(temporary):
            temporary.unlink()
            done.append(Finding("leftover-temporary-file", temporary.name, "removed"))
        if found.adoptable:
            for name in found.adoptable:
                found.document["frames"][name] = {"points": [], "reviewed": False}
                done.append(Finding("image-without-record", name, "added as a pending frame"))
            marks._save(product_id, found.document)
        if done:
            found = examine(product_id)
    return done, found


# Output.


def columns(text: str) -> int:
    """Terminal columns of `text`: wide and fullwidth characters take two, combining marks none."""
    total = 0
    for character in text:
        if not unicodedata.combining(character):
            total += 2 if unicodedata.east_asian_width(character) in "WF" else 1
    return total


def print_table(header: list[str], rows: list[list[str]], out: TextIO) -> None:
    widths = [max(columns(row[i]) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        cells = [cell + " " * (width - columns(cell)) for cell, width in zip(row, widths, strict=True)]
        out.write("  ".join(cells).rstrip() + "\n")


def write_json(value: Any, out: TextIO) -> None:
    out.write(json.dumps(value, ensure_ascii=False, indent=2) + "\n")


SUMMARY_MEANINGS = {
    "total": "frames in the store",
    "marked": "reviewed, with defect points",
    "none": "reviewed, no defect",
    "pending": "nobody has looked at them yet",
    "points": "defect points in all frames",
    "trainable": "reviewed frames (marked + none)",
}


def summary_rows(counts: dict[str, int]) -> list[list[str]]:
    return [[key, str(value), SUMMARY_MEANINGS.get(key, "")] for key, value in counts.items()]


def listing_rows(rows: list[dict[str, Any]]) -> list[list[str]]:
    return [[row["name"], "reviewed" if row["reviewed"] else "pending", str(len(row["points"]))] for row in rows]


# The readers by command: the module's function, and the header and rows of the table of its result.
READERS = {
    "summary": (lambda product: marks.summary(product), ["count", "value", "meaning"], summary_rows),
    "list": (lambda product: marks.listing(product), ["name", "state", "points"], listing_rows),
}


def show_reading(arguments: argparse.Namespace, out: TextIO) -> int:
    read, header, rows = READERS[arguments.command]
    existing_bundle(arguments.product)
    result = read(arguments.product)
    if arguments.json:
        write_json(result, out)
    else:
        print_table(header, rows(result), out)
    return 0


def show_check(arguments: argparse.Namespace, out: TextIO) -> int:
    progress = Progress("checking frames")
    try:
        if arguments.repair:
            done, found = repair(arguments.product, progress)
        else:
            done, found = [], examine(arguments.product, progress)
    finally:
        progress.finish()
    if arguments.json:
        report = {
            "store": str(marks.bundle_dir(arguments.product)),
            "clean": not found.findings,
            "findings": [finding.as_dict() for finding in found.findings],
            "notes": [note.as_dict() for note in found.notes],
        }
        if arguments.repair:
            report["repaired"] = [finding.as_dict() for finding in done]
        write_json(report, out)
    else:
        out.write(f"store {marks.bundle_dir(arguments.product)}\n")
        labels = KINDS | NOTES
        for title, listed in (("repaired", done), ("found", found.findings), ("notes", found.notes)):
            if listed:
                out.write(f"\n{title}:\n")
                print_table(["kind", "name", "detail"], [[labels[f.kind], f.name, f.detail] for f in listed], out)
        out.write("\nclean\n" if not found.findings else f"\n{len(found.findings)} finding(s)\n")
    return 1 if found.findings else 0


def export_rows(product_id: str) -> list[dict[str, Any]]:
    """`training_set` with each point's r from the same document: read again while a change lands
    between the two reads."""
    for _ in range(20):
        training = marks.training_set(product_id)
        frames = marks.load(product_id)["frames"]
        rows = []
        for name, path, points in training:
            recorded = (frames.get(name) or {}).get("points") or []
            if [(float(q["x"]), float(q["y"])) for q in recorded] != points:
                break
            rows.append(
                {
                    "name": name,
                    "path": str(path),
                    "points": [{"x": x, "y": y, "r": q.get("r")} for (x, y), q in zip(points, recorded, strict=True)],
                }
            )
        else:
            return rows
    raise StoreError("the store kept changing while it was exported; try again")


def show_export(arguments: argparse.Namespace, out: TextIO) -> int:
    existing_bundle(arguments.product)
    rows = export_rows(arguments.product)
    if arguments.csv:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(["name", "path", "x", "y", "r"])
        for row in rows:
            for point in row["points"] or [{"x": "", "y": "", "r": ""}]:
                writer.writerow([row["name"], row["path"], point["x"], point["y"], point["r"]])
    else:
        for row in rows:
            out.write(json.dumps(row, ensure_ascii=False) + "\n")
    return 0


def parser() -> argparse.ArgumentParser:
    try:
        version = importlib.metadata.version("tarnel-dent-marks")
    except importlib.metadata.PackageNotFoundError:
        version = "unknown"
    top = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Shows, checks, repairs and exports the marking store of a product. "
        "The store's place comes from tarnel.paths ($TARNEL_ARTIFACTS with the stand-in).",
        epilog="Exit status: 0 done or clean, 1 check found damage, 2 error.",
    )
    top.add_argument("--version", action="version", version=f"%(prog)s {version}")
    commands = top.add_subparsers(dest="command", required=True, metavar="command")

    def command(name: str, help: str, run) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help, description=help)
        sub.add_argument("product", help="the product id")
        sub.set_defaults(run=run)
        return sub

    for name, help in (
        ("summary", "the progress counts"),
        ("list", "the work list: frames nobody has looked at first, then by name"),
    ):
        command(name, help, show_reading).add_argument("--json", action="store_true", help="JSON instead of a table")
    check = command(
        "check",
        "finds damage: images without record, records without image, names that are not one plain "
        "component, symbolic links, an unusable marks.json, a leftover marks.json.tmp",
        show_check,
    )
    check.add_argument("--json", action="store_true", help="JSON instead of a table")
    check.add_argument(
        "--repair",
        action="store_true",
        help="under the store's locks, add each image without record as a pending frame and remove a "
        "leftover marks.json.tmp; nothing else is changed",
    )
    export = command("export", "the reviewed frames with image path and points (x, y, r)", show_export)
    formats = export.add_mutually_exclusive_group()
    formats.add_argument("--json", action="store_true", help="JSON lines, one frame a line (the default)")
    formats.add_argument("--csv", action="store_true", help="CSV, one point a row (a frame without one: empty x, y, r)")
    return top


def main(argv: list[str] | None = None, out: TextIO | None = None) -> int:
    arguments = parser().parse_args(argv)
    out = sys.stdout if out is None else out
    try:
        return arguments.run(arguments, out)
    except BrokenPipeError:
        # The reader went away (`| head`): nothing more to write anywhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (StoreError, OSError, ValueError) as error:
        return failed(error, out)
    except (AttributeError, KeyError, TypeError) as error:  # from a record the module cannot read
        hint = f"`{PROGRAM} check {arguments.product}` names the records the module cannot read"
        return failed(f"{type(error).__name__}: {error} ({hint})", out)


def failed(error: object, out: TextIO) -> int:
    out.flush()
    sys.stderr.write(f"{PROGRAM}: error: {error}\n")
    return 2
