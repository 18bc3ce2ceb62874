"""The direct read and write open the marks file as io's FileIO opens it: where fstat(2) of the
new descriptor fails, EBADF is raised and every other error passed over, on each interpreter.

fstat(2) is made to fail in a child process by a seccomp filter that answers every status call
on a descriptor (fstat, and newfstatat or statx with AT_EMPTY_PATH) with the errno given; status
calls on a path still work, so `exists` and the rest of the store run as before."""

import errno
import pathlib
import platform
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    sys.platform != "linux" or platform.machine() != "x86_64", reason="the filter is x86-64 Linux's"
)

CHILD = textwrap.dedent(
    """
    import ctypes, os, struct, sys
    import tarnel.inspection.modules.dent.marks as marks
    sys.path.append(sys.argv[2])
    from reference import store as plain_store

    def deny_descriptor_status(error):
        def statement(code, k, true=0, false=0):
            return struct.pack("HBBI", code, true, false, k)
        load, equal, has_bits, answer = 0x20, 0x15, 0x45, 0x06
        at_empty_path = 0x1000
        program = b"".join([
            statement(load, 4), statement(equal, 0xC000003E, 0, 9),  # x86-64, else allowed
            statement(load, 0),
            statement(equal, 5, 6, 0),  # fstat
            statement(equal, 262, 0, 2),  # newfstatat: its flags
            statement(load, 16 + 8 * 3), statement(has_bits, at_empty_path, 3, 4),
            statement(equal, 332, 0, 3),  # statx: its flags
            statement(load, 16 + 8 * 2), statement(has_bits, at_empty_path, 0, 1),
            statement(answer, 0x00050000 | error), statement(answer, 0x7FFF0000),
        ])
        buffer = ctypes.create_string_buffer(program)

        class Program(ctypes.Structure):
            _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

        libc = ctypes.CDLL(None, use_errno=True)
        sock_fprog = Program(len(program) // 8, ctypes.addressof(buffer))
        # PR_SET_NO_NEW_PRIVS, then PR_SET_SECCOMP with SECCOMP_MODE_FILTER
        if libc.prctl(38, 1, 0, 0, 0) or libc.prctl(22, 2, ctypes.byref(sock_fprog), 0, 0):
            raise OSError(ctypes.get_errno(), "seccomp")

    def outcome(call):
        try:
            return repr(call())
        except Exception as error:
            chain = []
            while error is not None:
                number, filename = getattr(error, "errno", None), getattr(error, "filename", None)
                chain.append((type(error).__name__, str(error), number, filename))
                error = error.__cause__ or error.__context__
            return repr(chain)

    operation, error = sys.argv[3], int(sys.argv[4])
    data = {"schema": 1, "frames": {"a.png": {"points": [{"x": 1.5, "y": 2.0, "r": 25.0}], "reviewed": True}}}
    calls = {
        "load": lambda store: store.load("p1"),
        "_save": lambda store: store._save("p1", {**data, "more": 1}),
        "add_frame": lambda store: store.add_frame("p1", "b.png", b"image"),
        "set_marks": lambda store: store.set_marks("p1", "a.png", [store.Mark(3.0, 4.0)]),
    }
    for store in (marks, plain_store):
        os.environ["TARNEL_ARTIFACTS"] = os.path.join(sys.argv[1], store.__name__)
        store._save("p1", data)
    deny_descriptor_status(error)
    for store in (marks, plain_store):
        root = os.path.join(sys.argv[1], store.__name__)
        os.environ["TARNEL_ARTIFACTS"] = root
        result = outcome(lambda: calls[operation](store))
        print(result.replace(root, "ROOT"))
    """
)


def files(root):
    return sorted((str(path.relative_to(root)), path.read_bytes()) for path in root.rglob("*") if path.is_file())


@pytest.mark.parametrize("error", [errno.EBADF, errno.ENOENT, errno.EIO])
@pytest.mark.parametrize("operation", ["load", "_save", "add_frame", "set_marks"])
def test_a_failed_fstat_of_the_opened_file_is_raised_or_passed_as_fileio_does(tmp_path, operation, error):
    result = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path), str(pathlib.Path(__file__).parents[1]), operation, str(error)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    module_outcome, plain_outcome = result.stdout.splitlines()
    assert module_outcome == plain_outcome
    assert files(tmp_path / "tarnel.inspection.modules.dent.marks") == files(tmp_path / "reference.store")
    if error == errno.EBADF and operation in ("_save", "add_frame"):  # the others read the store as empty
        assert "Bad file descriptor" in module_outcome
