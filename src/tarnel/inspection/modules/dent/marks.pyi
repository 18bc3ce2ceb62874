import json as json
import re as re
import threading as threading
from collections.abc import Iterable
from dataclasses import dataclass as dataclass
from pathlib import Path as Path
from types import ModuleType
from typing import Any as Any
from typing import TypedDict

# Any object with the buffer protocol, as `Path.write_bytes` takes it; a stub-only import, so no
# runtime dependency.
from typing_extensions import Buffer

# The sibling `tarnel.paths`, typed as a module rather than imported: the stand-in supplies it
# through an import finder, which type checkers do not run.
paths: ModuleType

_LOCK: threading.Lock
SCHEMA: int

# The shapes of the results, for type checkers only: at run time each is a plain dict.
class _SummaryCounts(TypedDict):
    total: int
    marked: int
    none: int
    pending: int
    points: int
    trainable: int

class _ListingRow(TypedDict):
    name: str
    points: list[dict[str, float]]
    reviewed: bool

class _FrameMarks(TypedDict):
    points: list[dict[str, float]]
    reviewed: bool

def _safe_name(name: str) -> str: ...
def bundle_dir(product_id: str) -> Path: ...
def frames_dir(product_id: str) -> Path: ...
def marks_path(product_id: str) -> Path: ...

@dataclass
class Mark:
    x: float
    y: float
    r: float = 25.0
    def as_dict(self) -> dict[str, float]: ...

def _empty() -> dict[str, Any]: ...
def load(product_id: str) -> dict[str, Any]: ...
def _save(product_id: str, data: dict[str, Any]) -> None: ...
def add_frame(product_id: str, filename: str, image_bytes: Buffer, *, reviewed: bool = False) -> str: ...
def set_marks(product_id: str, name: str, points: Iterable[Mark] | None, *, reviewed: bool = True) -> _FrameMarks: ...
def delete_frame(product_id: str, name: str) -> bool: ...
def clear(product_id: str) -> int: ...
def summary(product_id: str) -> _SummaryCounts: ...
def listing(product_id: str) -> list[_ListingRow]: ...
def frame_path(product_id: str, name: str) -> Path: ...
def training_set(product_id: str) -> list[tuple[str, Path, list[tuple[float, float]]]]: ...
