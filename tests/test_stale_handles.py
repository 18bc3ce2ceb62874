"""A stale file handle (ESTALE) on the marks file passes: the file is read again, a bounded number of times."""

import errno
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

STALE_READS = 11  # the module's bound: reads in all, the last one included


@pytest.fixture
def stale_read_text(monkeypatch):
    """`arrange(failures, error=ESTALE)`: `Path.read_text` of marks.json raises the first `failures`
    times; returns the list of calls it saw. Patching it sends `load` down the host path."""

    def arrange(failures, number=errno.ESTALE):
        calls = []
        real = pathlib.Path.read_text

        def read_text(self, *args, **kwargs):
            if self.name == "marks.json":
                calls.append(self)
                if len(calls) <= failures:
                    raise OSError(number, os.strerror(number), str(self))
            return real(self, *args, **kwargs)

        monkeypatch.setattr(pathlib.Path, "read_text", read_text)
        return calls

    return arrange


@pytest.mark.parametrize(
    ("failures", "number", "reads", "loaded"),
    [
        (1, errno.ESTALE, 2, True),
        (3, errno.ESTALE, 4, True),
        (1, errno.EIO, 1, False),
        (1, errno.ENOENT, 1, False),
    ],
)
def test_load_reads_again_after_stale_handles_only(marks, store, stale_read_text, failures, number, reads, loaded):
    document = {"schema": 1, "frames": {"a.png": {"points": [], "reviewed": False}}}
    store.write_document(document)
    calls = stale_read_text(failures, number)
    assert marks.load("p1") == (document if loaded else marks._empty())
    assert len(calls) == reads


def test_writers_are_not_refused_for_a_stale_handle(marks, store, stale_read_text):
    store.write_frames({"old.png": {"points": [], "reviewed": True}}, images=["old.png"])
    stale_read_text(3)
    assert marks.add_frame("p1", "new.png", b"x") == "new.png"
    stale_read_text(3)
    marks.set_marks("p1", "new.png", [marks.Mark(1, 2)])
    assert store.document()["frames"] == {
        "old.png": {"points": [], "reviewed": True},
        "new.png": {"points": [{"x": 1.0, "y": 2.0, "r": 25.0}], "reviewed": True},
    }


def test_other_errors_after_a_stale_handle_are_reported_as_they_are(marks, store, monkeypatch):
    store.write_document({"frames": {}})
    raised = [OSError(errno.ESTALE, "stale"), RuntimeError("second read")]

    def read_text(self, *args, **kwargs):
        raise raised.pop(0)

    monkeypatch.setattr(pathlib.Path, "read_text", read_text)
    with pytest.raises(RuntimeError, match="second read") as caught:
        marks.load("p1")
    assert caught.value.__context__ is None


# The fast path reads with open(2) and read(2); a preloaded shim makes those fail with ESTALE for
# the marks file, the first few times, under the module's reading and io's alike.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int failures(const char *name) {
  const char *value = getenv(name);
  return value ? atoi(value) : 0;
}
static int opens, reads, marks_fd = -1;

static int is_marks_file(const char *path, int flags) {
  size_t length = strlen(path);
  return (flags & O_ACCMODE) == O_RDONLY && length >= 11 && strcmp(path + length - 11, "/marks.json") == 0;
}

static int opened(const char *path, int flags, int fd) {
  if (fd >= 0 && is_marks_file(path, flags)) marks_fd = fd;
  return fd;
}

#define OPEN(name)                                                                     \
  int name(const char *path, int flags, ...) {                                         \
    static int (*real)(const char *, int, ...);                                        \
    if (!real) real = dlsym(RTLD_NEXT, #name);                                         \
    va_list arguments;                                                                 \
    va_start(arguments, flags);                                                        \
    mode_t mode = va_arg(arguments, mode_t);                                           \
    va_end(arguments);                                                                 \
    if (is_marks_file(path, flags) && opens < failures("STALE_OPENS")) {               \
      opens++;                                                                         \
      errno = ESTALE;                                                                  \
      return -1;                                                                       \
    }                                                                                  \
    return opened(path, flags, real(path, flags, mode));                               \
  }
OPEN(open)
OPEN(open64)

ssize_t read(int fd, void *buffer, size_t count) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = dlsym(RTLD_NEXT, "read");
  if (fd == marks_fd && reads < failures("STALE_READS")) {
    reads++;
    errno = ESTALE;
    return -1;
  }
  return real(fd, buffer, count);
}

// Pauses are counted, not slept, and refused as the C library refuses them.
static long paused;
long stale_paused_milliseconds(void) { return paused; }

int nanosleep(const struct timespec *request, struct timespec *remaining) {
  (void)remaining;
  if (request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= 1000000000L) {
    errno = EINVAL;
    return -1;
  }
  paused += request->tv_sec * 1000 + request->tv_nsec / 1000000;
  return 0;
}

int close(int fd) {
  static int (*real)(int);
  if (!real) real = dlsym(RTLD_NEXT, "close");
  if (fd == marks_fd) marks_fd = -1;
  return real(fd);
}
"""

# Loads the store through the fast path, or through the host's own read_text (a wrapper sends
# load down the host path), and prints what load returned, the audited opens of the file and
# the milliseconds load paused for.
READER = textwrap.dedent(
    """
    import ctypes, json, pathlib, sys
    import tarnel.inspection.modules.dent.marks as marks
    if sys.argv[1] == "host":
        real = pathlib.Path.read_text
        pathlib.Path.read_text = lambda self, *args, **kwargs: real(self, *args, **kwargs)
    opens = []
    def audit(event, args):
        if event == "open" and str(args[0]).endswith("marks.json"):
            opens.append(args[0])
    sys.addaudithook(audit)
    document = marks.load("p1")
    print(json.dumps([document, len(opens), ctypes.CDLL(None).stale_paused_milliseconds()]))
    """
)


@pytest.fixture(scope="module")
def stale_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler for the preloaded shim")
    directory = tmp_path_factory.mktemp("shim")
    (directory / "shim.c").write_text(SHIM)
    library = directory / "shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", library, directory / "shim.c", "-ldl"], check=True)
    return library


@pytest.mark.parametrize(
    ("opens", "reads", "loaded", "paused"),
    [
        (0, 0, True, 0),
        (2, 0, True, 5),
        (0, 3, True, 5 + 10),
        (4, STALE_READS - 5, True, 5 * (2**9 - 1)),
        (4, STALE_READS - 4, False, 5 * (2**9 - 1)),
    ],
)
def test_the_fast_path_reads_again_as_the_host_path_does(marks, store, root, stale_shim, opens, reads, loaded, paused):
    document = {"schema": 1, "frames": {"a.png": {"points": [], "reviewed": True}}}
    store.write_document(document)
    preload = ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(stale_shim)]))
    environment = dict(os.environ, LD_PRELOAD=preload, STALE_OPENS=str(opens), STALE_READS=str(reads))
    seen = {}
    for path in ("fast", "host"):
        result = subprocess.run(
            [sys.executable, "-c", READER, path], env=environment, capture_output=True, text=True, check=True
        )
        seen[path] = json.loads(result.stdout)
    expected = [document if loaded else marks._empty(), min(opens + reads + 1, STALE_READS), paused]
    assert seen["fast"] == seen["host"] == expected
