"""The distribution as a portion of the toolkit's package: it ships only its own files, imports
alone through namespace packages, and it and the stand-in install and uninstall beside the toolkit
without touching it."""

import base64
import hashlib
import importlib.machinery
import importlib.metadata
import importlib.util
import json
import os
import shutil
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
MODULE_FILES = {f"{DENT}/marks{importlib.machinery.EXTENSION_SUFFIXES[0]}", f"{DENT}/marks.pyi", f"{DENT}/py.typed"}
TOOL_FILES = {"tarnel_dent_marks/__init__.py", "tarnel_dent_marks/__main__.py", "tarnel_dent_marks/tool.py"}
OWN_FILES = MODULE_FILES | TOOL_FILES
STANDIN_FILES = {"tarnel_paths_standin/__init__.py", "tarnel_paths_standin/paths.py", "tarnel_paths_standin.pth"}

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


def installed_files(distribution: str) -> set[str]:
    """The files of an installed distribution in site-packages, its metadata and scripts aside."""
    listed = (str(f) for f in importlib.metadata.files(distribution))
    return {f for f in listed if ".dist-info/" not in f and not f.startswith("../") and "__pycache__" not in f}


def test_distribution_ships_only_its_own_files():
    assert installed_files("tarnel-dent-marks") == OWN_FILES
    assert installed_files("tarnel-paths-standin") == STANDIN_FILES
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


def build_wheel(source: Path, directory: Path, environment: dict[str, str]) -> Path:
    backend_here = all(importlib.util.find_spec(name) for name in ("scikit_build_core", "setuptools_scm"))
    isolation = ["--no-build-isolation"] if backend_here else []
    command = [sys.executable, "-m", "pip", "wheel", "--no-deps", *isolation, "--wheel-dir", str(directory)]
    built = subprocess.run([*command, str(source)], capture_output=True, text=True, env=environment)
    assert built.returncode == 0, built.stdout + built.stderr
    (wheel,) = directory.glob("*.whl")
    return wheel


@pytest.fixture(scope="session")
def project_wheel(tmp_path_factory, plain_environment) -> Path:
    """The wheel under test: $MARKS_WHEEL when given, else built once from this checkout."""
    if given := os.environ.get("MARKS_WHEEL"):
        return Path(given).resolve()
    return build_wheel(ROOT, tmp_path_factory.mktemp("wheel"), plain_environment)


@pytest.fixture(scope="session")
def standin_wheel(tmp_path_factory, plain_environment) -> Path:
    return build_wheel(ROOT / "standin", tmp_path_factory.mktemp("standin"), plain_environment)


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
        return {line for line in listed.splitlines() if ".dist-info/" not in line and not line.startswith("../")}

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


INSTALL_ORDERS = {
    "toolkit-first": ("toolkit", "standin", "project"),
    "toolkit-between": ("standin", "toolkit", "project"),
    "toolkit-last": ("project", "standin", "toolkit"),
}


@pytest.mark.parametrize("order", INSTALL_ORDERS.values(), ids=INSTALL_ORDERS.keys())
def test_installs_and_uninstalls_beside_the_toolkit_without_touching_it(
    tmp_path, project_wheel, standin_wheel, plain_environment, order
):
    """Everything the README says to install, in any order beside the toolkit, then uninstalled."""
    venv = Venv(tmp_path / "venv", plain_environment)
    wheels = {"toolkit": write_wheel(tmp_path, TOOLKIT_FILES), "standin": standin_wheel, "project": project_wheel}
    for name in order:
        venv.install(wheels[name])
    toolkit_files = venv.files("tarnel-toolkit")
    assert toolkit_files == set(TOOLKIT_FILES)
    # Nothing in common: none can replace or delete another's file.
    assert venv.files("tarnel-dent-marks") == OWN_FILES
    assert venv.files("tarnel-paths-standin") == STANDIN_FILES
    toolkit_contents = {path: text.encode() for path, text in TOOLKIT_FILES.items()}
    assert venv.snapshot(toolkit_files) == toolkit_contents

    found = json.loads(venv.run(IMPORT_BESIDE_THE_TOOLKIT))
    assert found == {
        "toolkit": "toolkit",
        "paths": str(venv.site_packages / "tarnel" / "paths.py"),  # the toolkit's, not the stand-in's
        "marks": str(venv.site_packages / next(f for f in OWN_FILES if f.endswith(".so"))),
        "bundle": "/srv/toolkit/p1/dent",
    }

    venv.pip("uninstall", "--yes", "tarnel-dent-marks", "tarnel-paths-standin")
    assert venv.snapshot(toolkit_files) == toolkit_contents
    assert venv.snapshot(OWN_FILES | STANDIN_FILES) == dict.fromkeys(OWN_FILES | STANDIN_FILES)
    assert venv.run(IMPORT_THE_TOOLKIT_ALONE).split() == ["toolkit", "None"]


def test_without_the_toolkit_the_standin_supplies_the_sibling(
    tmp_path, project_wheel, standin_wheel, plain_environment
):
    venv = Venv(tmp_path / "venv", plain_environment)
    for wheel in (standin_wheel, project_wheel):
        venv.install(wheel)
    found = json.loads(venv.run(IMPORT_BESIDE_THE_TOOLKIT.replace(", tarnel.inspection.modules.dent.detector", "")))
    assert found["toolkit"] is None
    assert found["paths"] == str(venv.site_packages / "tarnel_paths_standin" / "paths.py")
    assert not (venv.site_packages / "tarnel" / "paths.py").exists()
    version = venv.run("import importlib.metadata as m; print(m.version('tarnel-dent-marks'))").strip()
    for command in ([str(venv.python), "-m", "tarnel_dent_marks"], [str(venv.python.parent / "tarnel-dent-marks")]):
        done = subprocess.run([*command, "--version"], capture_output=True, text=True, env=plain_environment)
        assert done.stdout == f"tarnel-dent-marks {version}\n", done.stderr


def metadata_version(source: Path, environment: dict[str, str]) -> str:
    """The version the build backend gives the checkout at `source`, without building it."""
    code = textwrap.dedent(
        """
        import sys, tempfile, email.parser, pathlib
        from scikit_build_core.build import prepare_metadata_for_build_wheel
        with tempfile.TemporaryDirectory() as out:
            info = prepare_metadata_for_build_wheel(out)
            print(email.parser.Parser().parsestr(pathlib.Path(out, info, "METADATA").read_text())["Version"])
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=source, env=environment)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]  # after what the backend reports


@pytest.mark.skipif(
    not all(importlib.util.find_spec(name) for name in ("scikit_build_core", "setuptools_scm", "packaging")),
    reason="needs the build backend in this environment",
)
@pytest.mark.skipif(not (ROOT / ".git").exists(), reason="needs a git checkout (this is an unpacked sdist or archive)")
def test_version_comes_from_the_repository(tmp_path, plain_environment):
    from packaging.version import Version

    clone = tmp_path / "clone"
    git = ["git", "-C", str(clone), "-c", "user.name=tests", "-c", "user.email=tests@localhost"]
    subprocess.run(["git", "clone", "--quiet", str(ROOT), str(clone)], check=True, env=plain_environment)
    before = metadata_version(clone, plain_environment)
    subprocess.run([*git, "commit", "--quiet", "--allow-empty", "-m", "next"], check=True)
    after = metadata_version(clone, plain_environment)
    assert Version(after) > Version(before)  # so pip replaces the older build
    subprocess.run([*git, "tag", "v7.8.9"], check=True)
    assert metadata_version(clone, plain_environment) == "7.8.9"
    # Without history or archive information (a copied tree): the fallback of pyproject.toml.
    shutil.rmtree(clone / ".git")
    (clone / ".git_archival.txt").unlink()
    assert metadata_version(clone, plain_environment) == "0.2.0.dev0"
