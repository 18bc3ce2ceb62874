"""The distribution as a portion of the toolkit's package: it ships only its own files, imports
alone through namespace packages, and installs and uninstalls beside the toolkit without touching it."""

import base64
import hashlib
import importlib.machinery
import importlib.metadata
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

import tarnel

ROOT = Path(__file__).resolve().parents[1]
MODULE = "tarnel.inspection.modules.dent.marks"
DENT = "tarnel/inspection/modules/dent"
OWN_FILES = {f"{DENT}/marks{importlib.machinery.EXTENSION_SUFFIXES[0]}", f"{DENT}/marks.pyi", f"{DENT}/py.typed"}

TOOLKIT_FILES = {
    "tarnel/__init__.py": '"""The toolkit."""\nEDITION = "toolkit"\n',
    "tarnel/py.typed": "",
    "tarnel/paths.py": textwrap.dedent(
        """\
        from pathlib import Path

        def product_bundle_dir(product_id, module_name):
            return Path("/srv/toolkit", product_id, module_name)
        """
    ),
    "tarnel/inspection/__init__.py": '"""Inspection of the toolkit."""\n',
    "tarnel/inspection/modules/__init__.py": '"""Inspection modules of the toolkit."""\n',
    "tarnel/inspection/modules/dent/__init__.py": '"""Dent inspection of the toolkit."""\n',
    "tarnel/inspection/modules/dent/detector.py": "THRESHOLD = 0.5\n",
}


def test_distribution_ships_only_its_own_files():
    files = {str(f) for f in importlib.metadata.files("tarnel-dent-marks") if not str(f).startswith("tarnel_")}
    assert files == OWN_FILES
    # Installed alone (with the stand-in `tarnel.paths`), every package above the module is a namespace.
    assert tarnel.__file__ is None and importlib.util.find_spec("tarnel.inspection.modules.dent").origin is None


def write_wheel(directory: Path, files: dict[str, str]) -> Path:
    """A pure wheel of the mock toolkit, written by hand so that no build backend is needed."""
    dist_info = "tarnel_toolkit-1.0.dist-info"
    entries = {path: text.encode() for path, text in files.items()}
    entries[f"{dist_info}/METADATA"] = b"Metadata-Version: 2.1\nName: tarnel-toolkit\nVersion: 1.0\n"
    entries[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for path, data in entries.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}\n")
    entries[f"{dist_info}/RECORD"] = ("".join(record) + f"{dist_info}/RECORD,,\n").encode()
    wheel = directory / "tarnel_toolkit-1.0-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in entries.items():
            archive.writestr(path, data)
    return wheel


@pytest.fixture(scope="session")
def project_wheel(tmp_path_factory, plain_environment) -> Path:
    """The wheel under test: $MARKS_WHEEL when given, else built once from this checkout."""
    if given := os.environ.get("MARKS_WHEEL"):
        return Path(given).resolve()
    directory = tmp_path_factory.mktemp("wheel")
    isolation = ["--no-build-isolation"] if importlib.util.find_spec("scikit_build_core") else []
    command = [sys.executable, "-m", "pip", "wheel", "--no-deps", *isolation, "--wheel-dir", str(directory), str(ROOT)]
    built = subprocess.run(command, capture_output=True, text=True, env=plain_environment)
    assert built.returncode == 0, built.stdout + built.stderr
    (wheel,) = directory.glob("tarnel_dent_marks-*.whl")
    return wheel


class Venv:
    """A fresh environment without pip of its own: this interpreter's pip installs into it offline."""

    def __init__(self, directory: Path, environment: dict[str, str]):
        self.environment = environment
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(directory)], check=True)
        self.python = directory / "bin" / "python"
        self.site_packages = Path(self.run("import sysconfig; print(sysconfig.get_path('purelib'))").strip())

    def pip(self, *arguments: str) -> None:
        command = [sys.executable, "-m", "pip", "--python", str(self.python), *arguments]
        done = subprocess.run(command, capture_output=True, text=True, env=self.environment)
        assert done.returncode == 0, done.stdout + done.stderr

    def install(self, wheel: Path) -> None:
        self.pip("install", "--no-index", "--no-deps", "--no-compile", str(wheel))

    def run(self, code: str) -> str:
        done = subprocess.run(
            [str(self.python), "-c", textwrap.dedent(code)], capture_output=True, text=True, env=self.environment
        )
        assert done.returncode == 0, done.stderr
        return done.stdout

    def files(self, distribution: str) -> set[str]:
        listed = self.run(f"import importlib.metadata as m; print(*m.files({distribution!r}), sep='\\n')")
        return {line for line in listed.splitlines() if ".dist-info/" not in line}

    def snapshot(self, paths) -> dict[str, bytes | None]:
        """The bytes of each installed file, None for one that is not there."""
        found = {}
        for path in paths:
            file = self.site_packages / path
            found[path] = file.read_bytes() if file.exists() else None
        return found


IMPORT_BESIDE_THE_TOOLKIT = f"""
    import json, tarnel, tarnel.paths, tarnel.inspection.modules.dent.detector
    import {MODULE} as marks
    print(json.dumps({{
        "toolkit": getattr(tarnel, "EDITION", None),
        "paths": marks.paths is tarnel.paths and tarnel.paths.__file__,
        "marks": marks.__file__,
        "bundle": str(marks.bundle_dir("p1")),
    }}))
"""

IMPORT_THE_TOOLKIT_ALONE = f"""
    import importlib.util, tarnel, tarnel.paths, tarnel.inspection.modules.dent.detector
    print(tarnel.EDITION, importlib.util.find_spec("{MODULE}"))
"""


@pytest.mark.parametrize("project_first", [False, True], ids=["toolkit-then-project", "project-then-toolkit"])
def test_installs_and_uninstalls_beside_the_toolkit_without_touching_it(
    tmp_path, project_wheel, plain_environment, project_first
):
    venv = Venv(tmp_path / "venv", plain_environment)
    toolkit_wheel = write_wheel(tmp_path, TOOLKIT_FILES)
    for wheel in (project_wheel, toolkit_wheel) if project_first else (toolkit_wheel, project_wheel):
        venv.install(wheel)
    toolkit_files = venv.files("tarnel-toolkit")
    assert toolkit_files == set(TOOLKIT_FILES)
    assert venv.files("tarnel-dent-marks") == OWN_FILES  # nothing in common: neither can replace the other's
    toolkit_contents = {path: text.encode() for path, text in TOOLKIT_FILES.items()}
    assert venv.snapshot(toolkit_files) == toolkit_contents

    found = json.loads(venv.run(IMPORT_BESIDE_THE_TOOLKIT))
    assert found == {
        "toolkit": "toolkit",
        "paths": str(venv.site_packages / "tarnel" / "paths.py"),
        "marks": str(venv.site_packages / next(f for f in OWN_FILES if f.endswith(".so"))),
        "bundle": "/srv/toolkit/p1/dent",
    }

    venv.pip("uninstall", "--yes", "tarnel-dent-marks")
    assert venv.snapshot(toolkit_files) == toolkit_contents
    assert venv.snapshot(OWN_FILES) == dict.fromkeys(OWN_FILES)
    assert venv.run(IMPORT_THE_TOOLKIT_ALONE).split() == ["toolkit", "None"]
