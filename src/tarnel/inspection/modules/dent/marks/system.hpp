// The system calls of the store, each made as the os and io modules make it: the interpreter
// lock released around the call, EINTR retried once pending signal handlers have run (one that
// raises ends the call), and failures raised as OSError worded as os words them.
// May use: POSIX, the C API (a private call only through host/compat.hpp). Knows nothing of the
// module's state, the store or the standard library's Python code.
#pragma once

#include <sys/types.h>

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
  // Closes the descriptor, raising what close(2) reports.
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

}  // namespace marks::system
