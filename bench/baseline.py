"""The same store written in plain Python with the standard library: what a caller would use
instead of the extension. Same calls, same on-disk form, same results."""

import json
import re
import threading
from pathlib import Path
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


def _empty() -> dict[str, Any]:
    return {"schema": SCHEMA, "frames": {}}


def load(product_id: str) -> dict[str, Any]:
    p = marks_path(product_id)
    if not p.exists():
        return _empty()
    try:
        data = json.loads(p.read_text(encoding="utf-8"))
    except (OSError, json.JSONDecodeError):
        return _empty()
    if not isinstance(data, dict) or "frames" not in data:
        return _empty()
    return data


def _save(product_id: str, data: dict[str, Any]) -> None:
    p = marks_path(product_id)
    p.parent.mkdir(parents=True, exist_ok=True)
    tmp = p.with_suffix(".json.tmp")
    tmp.write_text(json.dumps(data, ensure_ascii=False, indent=2), encoding="utf-8")
    tmp.replace(p)


def add_frame(product_id: str, filename: str, image_bytes: bytes, *, reviewed: bool = False) -> str:
    with _LOCK:
        data = load(product_id)
        d = frames_dir(product_id)
        d.mkdir(parents=True, exist_ok=True)
        name = _safe_name(filename)
        stem, dot, ext = name.rpartition(".")
        if not dot:
            stem, ext = name, "png"
        n = 1
        while name in data["frames"] or (d / name).exists():
            name = f"{stem}_{n}.{ext}"
            n += 1
        (d / name).write_bytes(image_bytes)
        data["frames"][name] = {"points": [], "reviewed": bool(reviewed)}
        _save(product_id, data)
        return name


def set_marks(product_id: str, name: str, points, *, reviewed: bool = True) -> dict[str, Any]:
    with _LOCK:
        data = load(product_id)
        rec = data["frames"].get(name)
        if rec is None:
            raise KeyError(name)
        rec["points"] = [p.as_dict() for p in (points or [])]
        rec["reviewed"] = bool(reviewed)
        _save(product_id, data)
        return rec


def delete_frame(product_id: str, name: str) -> bool:
    with _LOCK:
        data = load(product_id)
        if data["frames"].pop(name, None) is None:
            return False
        (frames_dir(product_id) / name).unlink(missing_ok=True)
        _save(product_id, data)
        return True


def clear(product_id: str) -> int:
    with _LOCK:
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
        p = frames_dir(product_id) / name
        if not p.exists():
            continue
        out.append((name, p, [(float(q["x"]), float(q["y"])) for q in (r.get("points") or [])]))
    out.sort(key=lambda entry: entry[0])
    return out
