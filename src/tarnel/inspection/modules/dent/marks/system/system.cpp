// The system calls of the store (see system.hpp). May use: POSIX and the C API, including the
// call FileIO.readall grows its buffer with (_PyBytes_Resize, named as private but documented and
// the same on every supported interpreter).
#include "system/system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <string>

#ifdef __GLIBC__
// The C++ runtime, linked in statically, skips atomic reference counts where glibc 2.32 and later
// say the process has one thread. "Not known to have one thread" is always a correct answer, and
// answering it here keeps the module loadable on older glibc.
extern "C" __attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
#endif

namespace marks::system {

void raise_os_error(int error, PyObject *filename) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
  throw PyError{};
}

EncodedPath::EncodedPath(PyObject *text) {
  PyObject *encoded = nullptr;
  if (PyUnicode_FSConverter(text, &encoded) == 0) {
    throw PyError{};
  }
  bytes_ = Ref::steal(encoded);
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void FileDescriptor::close() {
  int fd = std::exchange(fd_, -1);
  auto [status, error] = unlocked([&] { return ::close(fd); });
  if (status < 0) {
    raise_os_error(error, nullptr);
  }
}

int open_file(const EncodedPath &name, int flags, PyObject *filename) {
  auto [fd, error] = retried([&] { return ::open(name.get(), flags, 0666); });
  if (fd < 0) {
    raise_os_error(error, filename);
  }
  return fd;
}

void lock_exclusive(int fd) {
  auto [status, error] = retried([&] { return ::flock(fd, LOCK_EX); });
  if (status < 0) {
    raise_os_error(error, nullptr);
  }
}

namespace {

#ifdef STATX_BASIC_STATS
int statx_status(int fd, const char *name, int flags, FileStatus &status) {
  struct statx found;
  if (::statx(fd, name, flags, STATX_BASIC_STATS, &found) < 0) {
    return -1;
  }
  status = {found.stx_mode, static_cast<off_t>(found.stx_size), static_cast<blksize_t>(found.stx_blksize)};
  return 0;
}
#else
int stat_status(int result, const struct stat &found, FileStatus &status) {
  if (result == 0) {
    status = {found.st_mode, found.st_size, found.st_blksize};
  }
  return result;
}
#endif

}  // namespace

int path_status(const char *name, FileStatus &status) {
#ifdef STATX_BASIC_STATS
  return statx_status(AT_FDCWD, name, 0, status);
#else
  struct stat found;
  return stat_status(::stat(name, &found), found, status);
#endif
}

int descriptor_status(int fd, FileStatus &status) {
#ifdef STATX_BASIC_STATS
  return statx_status(fd, "", AT_EMPTY_PATH, status);
#else
  struct stat found;
  return stat_status(::fstat(fd, &found), found, status);
#endif
}

int status_error(const EncodedPath &name) {
  FileStatus status;
  auto [result, error] = unlocked([&] { return path_status(name.get(), status); });
  return result == 0 ? 0 : error;
}

void refresh_names_beside(const char *name) {
  std::string directory(name);
  std::size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : directory.substr(0, slash + 1);
  unlocked([&] {
    if (DIR *entries = ::opendir(directory.c_str())) {
      while (::readdir(entries) != nullptr) {
      }
      ::closedir(entries);
    }
    return 0;
  });
}

void pause_for(long milliseconds) {
  struct timespec pause{milliseconds / 1000, milliseconds % 1000 * 1'000'000L};
  unlocked([&] { return ::nanosleep(&pause, nullptr); });
}

std::optional<FileStatus> open_as_file_io(FileDescriptor &file, PyObject *name, const EncodedPath &encoded,
                                          const char *mode, int flags) {
  audit("open", "Osi", name, mode, flags);
  file.reset(open_file(encoded, flags, name));
  FileStatus status;
  auto [result, error] = unlocked([&] { return descriptor_status(file.get(), status); });
  if (result == 0 && !S_ISDIR(status.mode)) {
    return status;
  }
  if (result < 0 && error != EBADF) {
    return std::nullopt;  // FileIO passes over fstat's other failures
  }
  // FileIO closes what it opened before the error leaves it.
  run_chained([&] { raise_os_error(result == 0 ? EISDIR : error, result == 0 ? name : nullptr); },
              [&] { file.close(); });
  __builtin_unreachable();  // the first step raised, so run_chained did
}

namespace {

// `content` resized to `size` bytes as FileIO.readall resizes its buffer (freed on failure).
void resize_bytes(Ref &content, Py_ssize_t size) {
  PyObject *resized = content.release();
  if (_PyBytes_Resize(&resized, size) < 0) {
    throw PyError{};
  }
  content = Ref::steal(resized);
}

}  // namespace

Ref read_whole_file(PyObject *path) {
  Ref name = Ref::steal(PyOS_FSPath(path));
  EncodedPath encoded(name.get());
  FileDescriptor file;
  std::optional<FileStatus> status = open_as_file_io(file, name.get(), encoded, "r", O_RDONLY | O_CLOEXEC);
  // FileIO.readall's buffer: one byte past the size, so that a file read whole ends with a read
  // of 0, or a small chunk where the size says nothing; then grown by an eighth at a time.
  constexpr Py_ssize_t small_chunk = 8192;
  Py_ssize_t capacity = status && status->size > 0 && status->size < PY_SSIZE_T_MAX
                            ? static_cast<Py_ssize_t>(status->size + 1)
                            : small_chunk;
  Ref content = Ref::steal(PyBytes_FromStringAndSize(nullptr, capacity));
  Py_ssize_t size = 0;
  for (;;) {
    if (size >= capacity) {
      std::size_t addend =
          size > 65536 ? static_cast<std::size_t>(size) >> 3 : 256 + static_cast<std::size_t>(size);
      std::size_t grown = static_cast<std::size_t>(size) + std::max<std::size_t>(addend, small_chunk);
      if (grown > PY_SSIZE_T_MAX) {
        PyErr_SetString(PyExc_OverflowError,
                        "unbounded read returned more bytes than a Python bytes object can hold");
        throw PyError{};
      }
      capacity = static_cast<Py_ssize_t>(grown);
      resize_bytes(content, capacity);
    }
    auto [count, error] = retried([&] {
      return ::read(file.get(), PyBytes_AS_STRING(content.get()) + size,
                    static_cast<std::size_t>(capacity - size));
    });
    if (count == 0) {
      break;
    }
    if (count < 0) {
      raise_os_error(error, nullptr);
    }
    size += count;
  }
  if (size < capacity) {
    resize_bytes(content, size);
  }
  file.close();
  return content;
}

int link_status(const EncodedPath &name, bool &is_link) {
  int result;
#ifdef STATX_BASIC_STATS
  struct statx found;
  result = ::statx(AT_FDCWD, name.get(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &found);
  mode_t mode = found.stx_mode;
#else
  struct stat found;
  result = ::lstat(name.get(), &found);
  mode_t mode = found.st_mode;
#endif
  if (result < 0) {
    return errno;
  }
  is_link = S_ISLNK(mode);
  return 0;
}

Ref link_target(const EncodedPath &name, int &error) {
  char buffer[PATH_MAX + 1];
  ssize_t length = ::readlink(name.get(), buffer, PATH_MAX);
  if (length < 0) {
    error = errno;
    return Ref();
  }
  return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(buffer, length));
}

Ref current_directory() {
  constexpr std::size_t chunk = 1024;
  char *buffer = nullptr;
  std::size_t size = 0;
  const char *found = nullptr;
  do {
    char *grown = size <= PY_SSIZE_T_MAX - chunk
                      ? static_cast<char *>(PyMem_RawRealloc(buffer, size += chunk))
                      : nullptr;
    if (grown == nullptr) {
      PyMem_RawFree(buffer);
      PyErr_NoMemory();
      throw PyError{};
    }
    buffer = grown;
    found = ::getcwd(buffer, size);
  } while (found == nullptr && errno == ERANGE);
  if (found == nullptr) {
    int error = errno;
    PyMem_RawFree(buffer);
    raise_os_error(error, nullptr);
  }
  PyObject *directory = PyUnicode_DecodeFSDefault(buffer);
  PyMem_RawFree(buffer);
  return Ref::steal(directory);
}

}  // namespace marks::system
