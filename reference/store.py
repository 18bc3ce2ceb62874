"""The marks store in plain Python, making the same host calls in the same order as the
extension: the oracle the tests compare the extension with, and the baseline the benchmark times.

Beside the plain read-modify-write it does what the extension adds for safety: every change also
holds an exclusive flock on marks.json.lock, `add_frame` refuses to replace a marks file it cannot
use, never writes through an existing file or link, and `delete_frame` and `training_set` never
reach outside the frames directory through a name that is not one plain path component.

The signatures and annotation texts are the published ones; the tests compare the extension's
with these. `with_codec` makes a copy of the store that writes and reads the marks file with
another JSON library.
"""

from __future__ import annotations

import contextlib
import fcntl
import importlib.util
import json
import os
import re
import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any

from tarnel import paths

_LOCK = threading.Lock()
SCHEMA = 1


def _safe_name(name: str) -> str:
    return re.sub(r"[^\w.-]", "_", str(name), flags=re.UNICODE) or "frame"


def bundle_dir(product_id: str) -> Path:
    return paths.product_bundle_dir(product_id, "dent")


def frames_dir(product_id: str) -> Path:
    return bundle_dir(product_id) / "frames"


def marks_path(product_id: str) -> Path:
    return bundle_dir(product_id) / "marks.json"


@dataclass
class Mark:
    x: float
    y: float
    r: float = 25.0

    def as_dict(self) -> dict[str, float]:
        return {"x": round(float(self.x), 1), "y": round(float(self.y), 1), "r": round(float(self.r), 1)}


# The codec of the marks file; `with_codec` replaces these three in a copy of the store.
def _read(path: Path) -> Any:
    return json.loads(path.read_text(encoding="utf-8"))


def _write(path: Path, data: Any) -> None:
    path.write_text(json.dumps(data, ensure_ascii=False, indent=2), encoding="utf-8")


def _decode_error() -> type[Exception]:
    return json.JSONDecodeError


def with_codec(
    dumps: Callable[[Any], bytes], loads: Callable[[bytes], Any], decode_error: type[Exception]
) -> ModuleType:
    """A copy of this store, with a `_LOCK` of its own, that writes the marks file as the bytes
    `dumps(data)` and reads it with `loads(content)`; `decode_error` makes a file unusable."""
    assert __spec__ is not None and __spec__.loader is not None
    copy = importlib.util.module_from_spec(__spec__)
    __spec__.loader.exec_module(copy)
    copy._read = lambda path: loads(path.read_bytes())
    copy._write = lambda path, data: path.write_bytes(dumps(data))
    copy._decode_error = lambda: decode_error
    return copy


def _empty() -> dict[str, Any]:
    return {"schema": SCHEMA, "frames": {}}


def load(product_id: str) -> dict[str, Any]:
    p = marks_path(product_id)
    if not p.exists():
        return _empty()
    try:
        data = _read(p)
    except (OSError, _decode_error()):
        return _empty()
    if not isinstance(data, dict) or "frames" not in data:
        return _empty()
    return data


def _save(product_id: str, data: dict[str, Any]) -> None:
    p = marks_path(product_id)
    p.parent.mkdir(parents=True, exist_ok=True)
    tmp = p.with_suffix(".json.tmp")
    _write(tmp, data)
    tmp.replace(p)


@contextlib.contextmanager
def _locked_update(product_id: str, *, create: bool) -> Iterator[None]:
    """`_LOCK`, and the exclusive flock on marks.json.lock that keeps other processes out of the
    read-modify-write; closing the descriptor releases it, also when the process dies. A change
    that may not create the store takes no file lock where there is no store (no bundle
    directory); any other failure to open or lock the file is raised."""
    with _LOCK:
        bundle = bundle_dir(product_id)
        if create:
            bundle.mkdir(parents=True, exist_ok=True)
        elif not bundle.is_dir():
            yield
            return
        descriptor = os.open(bundle / "marks.json.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            yield
        finally:
            os.close(descriptor)


def _document_to_change(product_id: str) -> dict[str, Any]:
    """`load`, unless it gave no frames for a marks file that exists: saving a change built on the
    empty document would replace every record in it. A file that reads well now (the first read
    failed on a passing I/O error) is the document to change; an unusable one is refused."""
    data = load(product_id)
    if data["frames"]:
        return data
    path = marks_path(product_id)
    if not path.exists():
        return data
    refusal = f"marks file is unusable and will not be overwritten: {path}"
    try:
        reread = _read(path)
    except (OSError, _decode_error()) as error:
        raise ValueError(refusal) from error
    if isinstance(reread, dict) and "frames" in reread:
        return reread if reread["frames"] else data
    raise ValueError(refusal)


def _is_plain_component(name: object) -> bool:
    """Whether `name` names an entry of the frames directory itself, on either platform."""
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\\" not in name


def _write_new_file(path: Path, content: bytes) -> None:
    """Writes by exclusive creation, so that no existing file or link is ever written through."""
    view = memoryview(content)
    with path.open(mode="xb") as file:
        file.write(view)


def add_frame(product_id: str, filename: str, image_bytes: bytes, *, reviewed: bool = False) -> str:
    with _locked_update(product_id, create=True):
        data = _document_to_change(product_id)
        frames = data["frames"]
        d = frames_dir(product_id)
        d.mkdir(parents=True, exist_ok=True)
        name = _safe_name(filename)
        stem, dot, ext = name.rpartition(".")
        if not dot:
            stem, ext = name, "png"
        n = 1
        # A candidate is taken by a record of that name or by any directory entry, a link included.
        while name in frames or (path := d / name).exists() or path.is_symlink():
            name = f"{stem}_{n}.{ext}"
            n += 1
        _write_new_file(path, image_bytes)
        frames[name] = {"points": [], "reviewed": bool(reviewed)}
        _save(product_id, data)
        return name


def set_marks(product_id: str, name: str, points: list[Mark] | None, *, reviewed: bool = True) -> dict[str, Any]:
    with _locked_update(product_id, create=False):
        data = load(product_id)
        rec = data["frames"].get(name)
        if rec is None:
            raise KeyError(name)
        rec["points"] = [p.as_dict() for p in (points or [])]
        rec["reviewed"] = bool(reviewed)
        _save(product_id, data)
        return rec


def delete_frame(product_id: str, name: str) -> bool:
    with _locked_update(product_id, create=False):
        data = load(product_id)
        if data["frames"].pop(name, None) is None:
            return False
        if not _is_plain_component(name):
            raise ValueError(f"path escapes the marking store: {name}")
        (frames_dir(product_id) / name).unlink(missing_ok=True)
        _save(product_id, data)
        return True


def clear(product_id: str) -> int:
    with _locked_update(product_id, create=True):
        data = load(product_id)
        n = len(data["frames"])
        d = frames_dir(product_id)
        if d.exists():
            for f in d.iterdir():
                f.unlink(missing_ok=True)
        _save(product_id, _empty())
        return n


def summary(product_id: str) -> dict[str, Any]:
    frames = load(product_id)["frames"]
    marked = sum(1 for r in frames.values() if r.get("reviewed") and r.get("points"))
    none = sum(1 for r in frames.values() if r.get("reviewed") and not r.get("points"))
    pending = sum(1 for r in frames.values() if not r.get("reviewed"))
    return {
        "total": len(frames),
        "marked": marked,
        "none": none,
        "pending": pending,
        "points": sum(len(r.get("points") or []) for r in frames.values()),
        "trainable": marked + none,
    }


def listing(product_id: str) -> list[dict[str, Any]]:
    rows = [
        {"name": name, "points": r.get("points") or [], "reviewed": bool(r.get("reviewed"))}
        for name, r in load(product_id)["frames"].items()
    ]
    rows.sort(key=lambda row: (row["reviewed"], row["name"]))
    return rows


def frame_path(product_id: str, name: str) -> Path:
    p = (frames_dir(product_id) / _safe_name(name)).resolve()
    root = frames_dir(product_id).resolve()
    if root not in p.parents:
        raise ValueError(f"path escapes the marking store: {name}")
    return p


def training_set(product_id: str) -> list[tuple[str, Path, list[tuple[float, float]]]]:
    out = []
    for name, r in load(product_id)["frames"].items():
        if not r.get("reviewed"):
            continue
        d = frames_dir(product_id)
        if not _is_plain_component(name):
            continue
        p = d / name
        if not p.exists():
            continue
        out.append((name, p, [(float(q["x"]), float(q["y"])) for q in (r.get("points") or [])]))
    out.sort(key=lambda entry: entry[0])
    return out
