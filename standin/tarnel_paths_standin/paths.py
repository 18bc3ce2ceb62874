"""Where the toolkit keeps its artifacts on disk.

The root is ``$TARNEL_ARTIFACTS`` when set, else ``$XDG_DATA_HOME/tarnel/artifacts``
(``~/.local/share/tarnel/artifacts`` without ``XDG_DATA_HOME``); it is read at every call.
Nothing here creates a directory.
"""

import functools
import os
import re
from pathlib import Path

__all__ = ["artifacts_root", "product_bundle_dir"]


def _root_text() -> str:
    configured = os.environ.get("TARNEL_ARTIFACTS")
    if configured:
        return configured
    data_home = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data_home, "tarnel", "artifacts")


def artifacts_root() -> Path:
    return Path(_root_text())


# Separators of either platform and the control characters (Unicode category Cc).
_UNSAFE = re.compile(r"[/\\\x00-\x1f\x7f-\x9f]")


def product_bundle_dir(product_id: str, module_name: str) -> Path:
    """Directory of one inspection module's artifacts for one product."""
    # Product ids arrive from the marking screen: each name must stay one directory level.
    for kind, value in (("product id", product_id), ("module name", module_name)):
        if not isinstance(value, str):
            raise TypeError(f"{kind} must be a str, not {type(value).__name__}")
    return _bundle_dir(_root_text(), product_id, module_name)


# Paths are immutable, so one built for the same root and names can be handed out again: a store
# asks for its directory once per frame.
@functools.lru_cache(maxsize=256)
def _bundle_dir(root: str, product_id: str, module_name: str) -> Path:
    for kind, value in (("product id", product_id), ("module name", module_name)):
        if value in ("", ".", "..") or _UNSAFE.search(value):
            raise ValueError(f"{kind} is not a plain path component: {value!r}")
    return Path(root, "products", product_id, module_name)
