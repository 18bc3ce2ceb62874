"""`_save` writes the encoded bytes itself exactly as write_text and replace would: the same bytes,
audit events, errors and leftovers, and the host's own calls wherever any of them is patched."""

import os
import pathlib
import secrets
import subprocess
import sys
import textwrap

import pytest

VERSION = sys.version_info[:2]


def document(frames):
    """A document of `frames` records; about 110 bytes each once encoded."""
    return {
        "schema": 1,
        "frames": {
            f"불량 {n:05}.png": {"points": [{"x": n / 10, "y": 2.5, "r": 25.0}] * (n % 3), "reviewed": n % 2 == 0}
            for n in range(frames)
        },
    }


# Sizes either side of io's layers: the buffer (the block size, 4 KiB here) and the text chunk (8 KiB).
DOCUMENTS = [0, 1, 20, 50, 100, 2000]


@pytest.fixture
def plain(plain_store, tmp_path, monkeypatch):
    """`save(data)`: the plain store's `_save` of `data` into a root of its own, and that root."""
    plain_root = tmp_path / "plain"

    def save(data):
        monkeypatch.setenv("TARNEL_ARTIFACTS", str(plain_root))
        try:
            plain_store._save("p1", data)
        finally:
            monkeypatch.setenv("TARNEL_ARTIFACTS", str(tmp_path / "artifacts"))

    save.bundle = plain_root / "products" / "p1" / "dent"
    return save


@pytest.mark.parametrize("frames", DOCUMENTS)
def test_writes_the_bytes_write_text_writes(marks, store, plain, python_calls, pathlib_files, frames):
    data = document(frames)
    run = python_calls(lambda: marks._save("p1", data), pathlib_files)
    assert not {"write_text", "open", "replace"} & set(run)
    plain(data)
    assert store.marks_file.read_bytes() == (plain.bundle / "marks.json").read_bytes()
    assert not (store.bundle / "marks.json.tmp").exists()
    mask = os.umask(0)
    os.umask(mask)
    assert store.marks_file.stat().st_mode & 0o777 == 0o666 & ~mask


AUDITED_SAVE = textwrap.dedent(
    """
    import os, sys
    import tarnel.inspection.modules.dent.marks as marks
    sys.path.append(sys.argv[2])
    from reference import store as plain_store

    events = []
    recording = False
    # Up to 3.12 an indented json.dumps runs Python code that takes the id() of each container it
    # writes, which the module's encoder has no need of.
    sys.addaudithook(lambda event, args: events.append((event, args)) if recording and event != "builtins.id" else None)
    data = {"schema": 1, "frames": {"불량.png": {"points": [{"x": 1.5, "y": 2.0, "r": 25.0}], "reviewed": True}}}
    for store in (marks, plain_store):
        root = os.path.join(sys.argv[1], store.__name__)
        os.environ["TARNEL_ARTIFACTS"] = root
        store._save("p1", data)  # the store directory exists from now on
        recording = True
        store._save("p1", data)
        recording = False
        print(repr(events).replace(root, "ROOT"))
        events.clear()
    """
)


def run_in_child(script, tmp_path):
    """The output lines of `script`, run with the scratch directory and the repository's root."""
    result = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path), str(pathlib.Path(__file__).parents[1])],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_audit_events_are_the_hosts(tmp_path):
    module_events, plain_events = run_in_child(AUDITED_SAVE, tmp_path)
    assert module_events == plain_events
    temporary = "'ROOT/products/p1/dent/marks.json.tmp'"
    assert f"('open', ({temporary}, 'w', {os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC}))" in module_events
    assert f"('os.rename', ({temporary}, 'ROOT/products/p1/dent/marks.json', -1, -1))" in module_events


def arrange_failure(bundle, arrangement):
    bundle.mkdir(parents=True)
    if arrangement == "temporary file is a directory":
        (bundle / "marks.json.tmp").mkdir()
    elif arrangement == "marks file is a directory":
        (bundle / "marks.json").mkdir()
        (bundle / "marks.json" / "kept").write_bytes(b"")
    elif arrangement == "read-only store":
        bundle.chmod(0o555)
    elif arrangement == "temporary file is /dev/full":
        (bundle / "marks.json.tmp").symlink_to("/dev/full")


def snapshot(bundle):
    return {
        str(p.relative_to(bundle)): p.read_bytes() if p.is_file() and not p.is_char_device() else p.is_dir()
        for p in sorted(bundle.rglob("*"))
    }


@pytest.mark.parametrize(
    "arrangement",
    ["temporary file is a directory", "marks file is a directory", "read-only store", "temporary file is /dev/full"],
)
@pytest.mark.parametrize("frames", [1, 100])
def test_errors_and_leftovers_are_the_hosts(marks, store, plain, os_error, arrangement, frames):
    if arrangement == "read-only store" and os.geteuid() == 0:
        pytest.skip("root writes into a read-only directory")
    if arrangement == "temporary file is /dev/full" and not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    data = document(frames)
    arrange_failure(store.bundle, arrangement)
    arrange_failure(plain.bundle, arrangement)
    try:
        module_error = os_error(lambda: marks._save("p1", data))
        plain_error = os_error(lambda: plain(data))
    finally:
        store.bundle.chmod(0o755)
        plain.bundle.chmod(0o755)
    assert repr(module_error).replace(str(store.bundle), "") == repr(plain_error).replace(str(plain.bundle), "")
    assert snapshot(store.bundle) == snapshot(plain.bundle)


# A marks file the file size limit cuts short at each point io's layers write: a small file's only
# write at close, a middling one's two writes at close, a large one's in write(), partly in write()
# and the rest at close, nothing written at all; and one that fits.
FILE_SIZE_LIMITED = textwrap.dedent(
    """
    import os, resource, signal, sys
    import tarnel.inspection.modules.dent.marks as marks
    sys.path.append(sys.argv[2])
    from reference import store as plain_store
    from tests.test_direct_write import document

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)

    def chain(error):
        seen = []
        while error is not None:
            seen.append((type(error).__name__, error.errno, error.strerror, error.filename))
            error = error.__context__
        return seen

    for frames, limit in [(20, 1000), (50, 3000), (60, 1000), (60, 6000), (200, 0), (200, 100000)]:
        outcomes = []
        for store in (marks, plain_store):
            root = os.path.join(sys.argv[1], store.__name__, f"{frames}-{limit}")
            os.environ["TARNEL_ARTIFACTS"] = root
            store.marks_path("p1").parent.mkdir(parents=True)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
            try:
                store._save("p1", document(frames))
                outcome = "saved"
            except OSError as error:
                outcome = chain(error)
            finally:
                resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
            left = {p.name: p.read_bytes() for p in store.marks_path("p1").parent.iterdir()}
            outcomes.append((outcome, left))
        print(frames, limit, outcomes[0] == outcomes[1], outcomes[0][0], {k: len(v) for k, v in outcomes[0][1].items()})
    """
)


def test_writes_cut_short_fail_as_io_fails(tmp_path):
    repository = str(pathlib.Path(__file__).parents[1])
    result = subprocess.run(
        [sys.executable, "-c", FILE_SIZE_LIMITED, str(tmp_path), repository],
        capture_output=True,
        text=True,
        timeout=60,
        cwd=repository,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 6 and all(line.split()[2] == "True" for line in lines), result.stdout
    assert [line.split()[3] for line in lines] == ["[('OSError',"] * 5 + ["saved"], result.stdout


def test_other_paths_and_documents_take_the_host_calls(marks, store, monkeypatch, python_calls, pathlib_files):
    class OwnPath(type(pathlib.Path())):
        pass

    store.bundle.mkdir(parents=True)
    with monkeypatch.context() as patching:
        patching.setattr(marks, "marks_path", lambda product_id: OwnPath(store.marks_file))
        run = python_calls(lambda: marks._save("p1", document(3)), pathlib_files)
    assert "write_text" in run and "replace" in run
    # A document the encoder leaves to json.dumps: a tuple.
    run = python_calls(lambda: marks._save("p1", {"schema": 1, "frames": {}, "extra": (1, 2)}), pathlib_files)
    assert "write_text" in run
    assert store.document()["extra"] == [1, 2]


# Each change, in a child (an audit hook stays for the life of the process), for the module and
# the plain store: Path.replace or os.replace rebound after the write began, by an audit hook on the
# open event of marks.json.tmp, or by another thread while the write waits in open(2) with the
# interpreter lock released (marks.json.tmp is a FIFO; the thread rebinds first, then opens it for
# reading, which lets the write go on). Printed: the operation's result, the calls the rebound
# function saw, the bytes written and the files left.
PATCHED_WHILE_WRITING = textwrap.dedent(
    """
    import os, pathlib, stat, sys, threading
    sys.path.insert(0, sys.argv[2])
    import tarnel.inspection.modules.dent.marks as marks
    from reference import store as plain

    operations = {
        "_save": lambda s: s._save("p1", {"schema": 1, "frames": {"new.png": {"points": [], "reviewed": True}}}),
        "set_marks": lambda s: s.set_marks("p1", "a.png", [s.Mark(1.25, 2)]),
        "delete_frame": lambda s: s.delete_frame("p1", "b.png"),
        "add_frame": lambda s: s.add_frame("p1", "c.png", b"img"),
        "clear": lambda s: s.clear("p1"),
    }
    owners = {"Path.replace": (pathlib.Path, "replace"), "os.replace": (os, "replace")}
    on_open = None
    def hook(event, args):
        global on_open
        if event == "open" and on_open and str(args[0]).endswith("marks.json.tmp"):
            action, on_open = on_open, None
            action()
    sys.addaudithook(hook)

    def snapshot(bundle):
        return {
            str(p.relative_to(bundle)): "fifo" if stat.S_ISFIFO(p.lstat().st_mode) else p.read_bytes()
            for p in sorted(bundle.rglob("*")) if p.is_file() or p.is_fifo()
            if p.name != "marks.json.lock"
        }

    def run(store, operation, patch, way):
        root = pathlib.Path(sys.argv[1], store.__name__.rpartition(".")[2], operation, patch, way)
        os.environ["TARNEL_ARTIFACTS"] = str(root)
        bundle = root / "products" / "p1" / "dent"
        (bundle / "frames").mkdir(parents=True)
        (bundle / "marks.json").write_text(
            '{\\n  "schema": 1,\\n  "frames": {\\n    "a.png": {\\n      "points": [],\\n      "reviewed": false\\n'
            '    },\\n    "b.png": {\\n      "points": [],\\n      "reviewed": false\\n    }\\n  }\\n}',
            encoding="utf-8",
        )
        for name in ("a.png", "b.png"):
            (bundle / "frames" / name).write_bytes(b"img")
        owner, name = owners[patch]
        real = getattr(owner, name)
        calls = []
        def patched(*args):
            calls.append([str(arg).replace(str(root), "ROOT") for arg in args])
            return real(*args)
        def rebind():
            setattr(owner, name, patched)
        written = []
        global on_open
        if way == "hook":
            on_open = rebind
        else:
            temporary = bundle / "marks.json.tmp"
            os.mkfifo(temporary)
            opened = threading.Event()
            def read():
                opened.wait()
                rebind()
                with open(temporary, "rb") as fifo:
                    written.append(fifo.read())
            reader = threading.Thread(target=read)
            reader.start()
            on_open = opened.set
        try:
            result = operations[operation](store)
        finally:
            setattr(owner, name, real)
        if way == "thread":
            reader.join()
        return repr((result, calls, written, snapshot(bundle)))

    for operation in operations:
        for patch in owners:
            for way in ("hook", "thread"):
                runs = [run(store, operation, patch, way) for store in (marks, plain)]
                print(operation, patch, way, *runs, sep="\\t")
    """
)


def test_replace_rebound_while_the_file_is_written_is_called(tmp_path):
    lines = run_in_child(PATCHED_WHILE_WRITING, tmp_path)
    assert len(lines) == 5 * 2 * 2, lines
    for line in lines:
        operation, patch, way, module_run, plain_run = line.split("\t")
        assert "'ROOT/products/p1/dent/marks.json.tmp'" in plain_run, line
        assert module_run == plain_run, line


def keep_marks_paths(store, patch, token):
    """Rebinds `store.marks_path` to a path whose last part, `marks.<token>`, is a str no one has
    interned (with_suffix makes it so), and keeps each path it gives."""
    kept = []
    marks_path = store.marks_path

    def kept_marks_path(product_id):
        kept.append(marks_path(product_id).with_suffix(f".{token}"))
        return kept[-1]

    patch.setattr(store, "marks_path", kept_marks_path)
    return kept


def interns_the_target_part(store, patch):
    token = secrets.token_hex(8)
    kept = keep_marks_paths(store, patch, token)
    store._save("p1", document(1))
    return sys.intern(f"marks.{token}") is kept[-1].parts[-1]


def fails_on_another_flavour(store, patch):
    store.marks_path("p1")  # tarnel.paths keeps the bundle's path: it is not made again below
    patch.setattr(pathlib, "Path", pathlib.PosixPath)
    patch.setattr(os, "name", "nt")
    try:
        store._save("p1", document(1))
    except Exception as error:  # noqa: BLE001 - compared between the two stores
        return repr(error)
    return None


# Where making the path `replace` returns would leave a trace, the module makes it as pathlib does:
# 3.11's parse of the target's parts interns a part pathlib did not intern; a `Path` that names
# PosixPath, with os.name "nt", makes `replace` (on 3.11) try a WindowsPath, which raises.
@pytest.mark.parametrize("observe", [interns_the_target_part, fails_on_another_flavour])
def test_the_path_replace_makes_is_made_where_it_shows(marks, plain_store, root, monkeypatch, observe):
    seen = []
    for store in (plain_store, marks):
        with monkeypatch.context() as patch:
            seen.append(observe(store, patch))
        seen.append((root / "products" / "p1" / "dent").exists())
    assert seen[2:] == seen[:2]
    if VERSION == (3, 11):
        assert seen[0] not in (False, None)  # the host shows it
