"""Where the toolkit keeps its artifacts on disk.

The root is ``$TARNEL_ARTIFACTS`` when set, else ``$XDG_DATA_HOME/tarnel/artifacts``
(``~/.local/share/tarnel/artifacts`` without ``XDG_DATA_HOME``); it is read at every call.
Nothing here creates a directory.
"""

import os
import unicodedata
from pathlib import Path

__all__ = ["artifacts_root", "product_bundle_dir"]


def artifacts_root() -> Path:
    configured = os.environ.get("TARNEL_ARTIFACTS")
    if configured:
        return Path(configured)
    data_home = os.environ.get("XDG_DATA_HOME") or Path.home() / ".local" / "share"
    return Path(data_home) / "tarnel" / "artifacts"


def _component(kind: str, value: object) -> str:
    # Product ids arrive from the marking screen: each must stay one directory level.
    if not isinstance(value, str):
        raise TypeError(f"{kind} must be a str, not {type(value).__name__}")
    if value in ("", ".", "..") or any(c in "/\\" or unicodedata.category(c) == "Cc" for c in value):
        raise ValueError(f"{kind} is not a plain path component: {value!r}")
    return value


def product_bundle_dir(product_id: str, module_name: str) -> Path:
    """Directory of one inspection module's artifacts for one product."""
    return artifacts_root() / "products" / _component("product id", product_id) / _component("module name", module_name)
