import importlib.util
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarnel.inspection.modules.dent.marks as marks_module

# The plain-Python store at the repository's root is the oracle of the differential tests; the
# module under test still comes from the installed package.
sys.path.append(str(Path(__file__).resolve().parents[1]))
from reference import store as reference_store  # noqa: E402

PRODUCT = "p1"

# Under the sanitizer build, the interpreter runs with the sanitizer's runtime preloaded.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    config.addinivalue_line("markers", "throwing_new: needs C++ allocations that throw when memory runs out")


def pytest_runtest_setup(item):
    if SANITIZED and item.get_closest_marker("throwing_new"):
        pytest.skip("the sanitizer's operator new aborts when memory runs out instead of throwing")


ADDRESS_SPACE_LIMIT = """
import os, resource

# From now on, the process may map only `headroom` bytes more than it has mapped.
def limit_address_space(headroom):
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (mapped + headroom, resource.RLIM_INFINITY))

def lift_address_space_limit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


@pytest.fixture
def marks():
    return marks_module


@pytest.fixture
def reference():
    """The same store in plain Python, making the host calls the module stands for."""
    return reference_store


@pytest.fixture
def python_calls():
    """`run(action, prefix)`: the Python functions from files under `prefix` that `action` runs."""

    def run(action, prefix):
        seen = []

        def profile(frame, event, arg):
            if event == "call" and frame.f_code.co_filename.startswith(prefix):
                seen.append(frame.f_code.co_name)

        sys.setprofile(profile)
        try:
            action()
        finally:
            sys.setprofile(None)
        return seen

    return run


@pytest.fixture(scope="session")
def plain_environment():
    """This environment without what points an interpreter at the build under test (a sanitizer
    run's path and preload), for tools run in child processes."""
    return {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "LD_PRELOAD", "ASAN_"))}


@pytest.fixture
def pathlib_files():
    """The files of this interpreter's pathlib code: pathlib.py up to 3.12, the package's modules from 3.13."""
    return tuple(
        module.__file__
        for name, module in list(sys.modules.items())
        if name.partition(".")[0] == "pathlib" and getattr(module, "__file__", None)
    )


@pytest.fixture
def low_memory_child(root):
    """`run(script, *args)`: the output lines of `script`, run in a child that may call
    `limit_address_space(headroom)` and `lift_address_space_limit()`."""

    def run(script, *args):
        env = {**os.environ, "TARNEL_ARTIFACTS": str(root)}
        if SANITIZED:  # the sanitizer's allocator aborts when memory runs out unless told otherwise
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
        code = ADDRESS_SPACE_LIMIT + textwrap.dedent(script)
        result = subprocess.run(
            [sys.executable, "-c", code, *args], capture_output=True, text=True, env=env, timeout=60
        )
        assert result.returncode == 0, result.stderr
        return result.stdout.splitlines()

    return run


@pytest.fixture
def os_error():
    """`run(action)`: everything the OSError that `action` raises says."""

    def run(action):
        with pytest.raises(OSError) as caught:
            action()
        error = caught.value
        return type(error), error.args, error.errno, error.strerror, error.filename, error.filename2, str(error)

    return run


@pytest.fixture
def plain_store():
    """The plain-Python store, as a module of its own for each test (which may rebind its names)."""
    spec = importlib.util.spec_from_file_location("plain_store", Path(reference_store.__file__))
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its data class looks its module up there
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


@pytest.fixture
def root(tmp_path, monkeypatch):
    """An artifacts root of its own for each test."""
    monkeypatch.setenv("TARNEL_ARTIFACTS", str(tmp_path / "artifacts"))
    return tmp_path / "artifacts"


@pytest.fixture
def store(root):
    return Store(root / "products" / PRODUCT / "dent")


class Store:
    """The on-disk side of product p1's store, for arranging and checking files by hand."""

    def __init__(self, bundle: Path):
        self.bundle = bundle
        self.frames = bundle / "frames"
        self.marks_file = bundle / "marks.json"

    def write_document(self, document) -> None:
        self.bundle.mkdir(parents=True, exist_ok=True)
        self.marks_file.write_text(json.dumps(document, ensure_ascii=False, indent=2), encoding="utf-8")

    def write_frames(self, frames: dict, images=()) -> None:
        self.write_document({"schema": 1, "frames": frames})
        self.frames.mkdir(parents=True, exist_ok=True)
        for name in images:
            (self.frames / name).write_bytes(b"img")

    def document(self):
        return json.loads(self.marks_file.read_text(encoding="utf-8"))

    def snapshot(self):
        """Every entry below the bundle directory with its bytes, the lock file aside."""
        if not self.bundle.exists():
            return {}
        return {
            str(p.relative_to(self.bundle)): p.read_bytes() if p.is_file() else None
            for p in sorted(self.bundle.rglob("*"))
            if p.name != "marks.json.lock"
        }
