// The system calls of the store, each made as the os and io modules make it: the interpreter
// lock released around the call, EINTR retried once pending signal handlers have run (one that
// raises ends the call), and failures raised as OSError worded as os words them.
// May use: POSIX and the C API. Knows nothing of the module's state, the store, host recognition
// or the standard library's Python code.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ref.hpp"

namespace marks::system {

// Raises the OSError of `error` as the os module raises it, naming `filename` (nullptr: none).
[[noreturn]] void raise_os_error(int error, PyObject *filename);

// The bytes of a path's text in the file system encoding, as os.fsencode makes them; raises what
// os.fsencode raises (ValueError for an embedded NUL).
class EncodedPath {
 public:
  explicit EncodedPath(PyObject *text);
  const char *get() const { return PyBytes_AS_STRING(bytes_.get()); }

 private:
  Ref bytes_;
};

// An open descriptor, closed when it goes out of scope (errors then pass unreported).
class FileDescriptor {
 public:
  FileDescriptor() = default;
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  ~FileDescriptor();
  void reset(int fd) { fd_ = fd; }
  int get() const { return fd_; }
  // Closes the descriptor with the interpreter lock released, raising what close(2) reports
  // (naming no file), as FileIO's close does.
  void close();

 private:
  int fd_ = -1;
};

// Runs the system call `call` with the interpreter lock released; its result and errno.
template <class Call>
auto unlocked(Call &&call) {
  decltype(call()) result;
  int error;
  outside_code_may_run();  // other threads run meanwhile
  Py_BEGIN_ALLOW_THREADS;
  result = call();
  error = errno;
  Py_END_ALLOW_THREADS;
  return std::pair{result, error};
}

// `unlocked(call)` again after EINTR, once signal handlers have run; a handler's error is raised.
template <class Call>
auto retried(Call &&call) {
  for (;;) {
    auto [result, error] = unlocked(call);
    if (result >= 0 || error != EINTR) {
      return std::pair{result, error};
    }
    check(PyErr_CheckSignals());
  }
}

// Runs `first`, then `second` even when `first` raised; the error of `second` then takes the
// error of `first` as its context, as io chains the errors of a close to those before it.
template <class First, class Second>
void run_chained(First &&first, Second &&second) {
  try {
    first();
  } catch (PyError &) {
    PendingError failure;
    try {
      second();
    } catch (PyError &) {
      failure.raise_as_context_of_current();
    }
    failure.raise();
  }
  second();
}

// open(2) of `name`, as os.open makes it; the error names `filename`.
int open_file(const EncodedPath &name, int flags, PyObject *filename);

// Takes an exclusive flock on `fd`, waiting for it, as fcntl.flock(fd, LOCK_EX) does.
void lock_exclusive(int fd);

// What the store reads of a file's status: its kind and permissions, its size and its block size.
struct FileStatus {
  mode_t mode;
  off_t size;
  blksize_t block_size;
};

// stat(2) of `name` and fstat(2) of `fd`, as os.stat and os.fstat make them: 0, or -1 with errno
// set. Made with statx(2) where the C library has it: glibc binds statx at 2.28, where it binds
// stat and fstat at 2.33, and the kernel answers both from one lookup, so the fields and errors
// are the same.
int path_status(const char *name, FileStatus &status);
int descriptor_status(int fd, FileStatus &status);

// stat(2) of `name`: 0 when it succeeds, else its errno (nothing raised, as os.stat leaves the
// deciding to its caller).
int status_error(const EncodedPath &name);

// FileIO's open step for io.open(name, mode): the "open" audit event, open(2) of `encoded` with
// `flags` into `file`, then fstat(2) of it. A directory raises IsADirectoryError naming `name`, and
// EBADF raises (naming no file), each once the descriptor is closed again, with close(2)'s error,
// if any, raised instead with it as its context; FileIO passes over every other failure of
// fstat(2), and so the status is then unknown.
std::optional<FileStatus> open_as_file_io(FileDescriptor &file, PyObject *name, const EncodedPath &encoded,
                                          const char *mode, int flags);

// Lists the directory that holds the file `name`: a FUSE client that answers with readdirplus
// links every name there to the file it names now, where a plain lookup may still be answered from
// the client's cache. Best effort: what fails here shows in what follows.
void refresh_names_beside(const char *name);

// Sleeps for `milliseconds` with the interpreter lock released.
void pause_for(long milliseconds);

// The bytes of the file at `path` (an os.PathLike or str), read as FileIO.readall of a file that
// io.open opened for reading: the same audit event, open(2) flags, buffer sizes, read-all loop and
// errors.
Ref read_whole_file(PyObject *path);

// `with io.open(temporary, "w", encoding="utf-8") as f: f.write(text)`, which pathlib's own
// `temporary.write_text(text, encoding="utf-8")` runs on a plain path (which host/write_path
// decides), for the UTF-8 `content` of the text (its pieces in order, written as the one buffer
// they make): io's three layers writing and closing the file, with their audit event, flags,
// buffering, EINTR and signal handling, errors and their chaining, and the file they leave behind.
void write_text(PyObject *temporary, std::span<const std::string_view> content);

// os.replace(temporary, target): both paths converted in turn, the audit event, rename(2), and
// its error, each naming the texts os.fspath made of the paths.
void replace(PyObject *temporary, PyObject *target);

// Resolving a path as posixpath.realpath resolves it: lstat(2), readlink(2) and getcwd(3) made as
// os.lstat, os.readlink and os.getcwd make them, except that the interpreter lock stays held: no
// other thread may rebind what the next step of the resolution looks up meanwhile (see
// realpath.hpp).

// lstat(2) of `name`: 0 with whether it is a symbolic link, or the errno.
int link_status(const EncodedPath &name, bool &is_link);

// readlink(2) of `name` into os.readlink's buffer of PATH_MAX bytes: the target decoded as
// os.fsdecode decodes it, or an empty Ref with the errno in `error`.
Ref link_target(const EncodedPath &name, int &error);

// getcwd(3) into a buffer grown by 1024 bytes while it is too small, as os.getcwd does: the
// directory decoded as os.fsdecode decodes it; raises what os.getcwd raises.
Ref current_directory();

}  // namespace marks::system
