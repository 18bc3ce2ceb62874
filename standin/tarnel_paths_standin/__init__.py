"""A stand-in for the toolkit's `tarnel.paths`, for running the marks module without the toolkit.

It owns no file under `tarnel/`, so installing or uninstalling it never replaces or deletes a file
of the toolkit: the `.pth` file beside this package calls `install()` when the interpreter starts,
which appends a finder to `sys.meta_path` that supplies `tarnel.paths` from `paths.py` here only
when no finder before it found one. Where the toolkit is installed, its own `tarnel.paths` wins.
"""

import os
import sys

__all__ = ["install"]

_NAME = "tarnel.paths"
_SOURCE = os.path.join(os.path.dirname(__file__), "paths.py")


class StandinFinder:
    """Finds `tarnel.paths` in this package; asked last, so any installed one comes first."""

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if fullname != _NAME:
            return None
        # Imported only when asked: the finder is installed at every start-up of the interpreter.
        import importlib.util

        return importlib.util.spec_from_file_location(fullname, _SOURCE)


def install() -> None:
    """Puts the finder at the end of `sys.meta_path`, once."""
    if StandinFinder not in sys.meta_path:
        sys.meta_path.append(StandinFinder)
