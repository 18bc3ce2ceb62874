// The system calls of `write_text(text, encoding="utf-8")` and `replace(target)` on a plain
// path (see system.hpp): io's FileIO under a BufferedWriter under a TextIOWrapper, closed by a
// `with` statement; os.replace.
// May use: POSIX and the C API.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "system/system.hpp"

namespace marks::system {
namespace {

constexpr int write_flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
// TextIOWrapper's chunk: shorter text waits in the text layer until a flush.
constexpr std::size_t text_chunk = 8192;
// FileIO's buffer size where fstat(2) names no block size (io.DEFAULT_BUFFER_SIZE).
constexpr std::size_t default_buffer_size = 8192;

// `os.fspath(path)` and its file-system encoding.
struct PathName {
  explicit PathName(PyObject *path) : text(Ref::steal(PyOS_FSPath(path))), encoded(text.get()) {}
  Ref text;
  EncodedPath encoded;
};

// Bytes held in pieces, consumed from the front as one buffer would be. The pieces are kept as
// the vectors writev(2) takes, so that writing allocates nothing once the file is open.
class Pieces {
 public:
  Pieces() = default;
  explicit Pieces(std::span<const std::string_view> pieces) {
    for (std::string_view piece : pieces) {
      if (!piece.empty()) {
        vectors_.push_back({const_cast<char *>(piece.data()), piece.size()});
        size_ += piece.size();
      }
    }
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool has_any(std::string_view characters) const {
    return std::any_of(vectors_.begin(), vectors_.end(), [&](const iovec &vector) {
      std::string_view piece(static_cast<const char *>(vector.iov_base), vector.iov_len);
      return piece.find_first_of(characters) != std::string_view::npos;
    });
  }
  std::span<const iovec> vectors() const { return vectors_; }
  void remove_prefix(std::size_t count) {
    size_ -= count;
    auto first = vectors_.begin();
    while (first != vectors_.end() && count >= first->iov_len) {
      count -= first->iov_len;
      ++first;
    }
    vectors_.erase(vectors_.begin(), first);
    if (count != 0) {
      vectors_.front().iov_base = static_cast<char *>(vectors_.front().iov_base) + count;
      vectors_.front().iov_len -= count;
    }
  }

 private:
  std::vector<iovec> vectors_;
  std::size_t size_ = 0;
};

// A file that `io.open(name, "w", encoding="utf-8")` opened, written as its three layers write:
// the text layer keeps text shorter than its chunk; the buffer keeps bytes that fit in it and
// writes longer ones at once, all but a last part that fits; each write(2) is retried on EINTR
// after the signal handlers ran, with the interpreter lock released around it.
class TextFile {
 public:
  explicit TextFile(const PathName &name) {
    std::optional<FileStatus> status =
        open_as_file_io(file_, name.text.get(), name.encoded, "w", write_flags);
    if (status && status->block_size > 1) {
      buffer_size_ = static_cast<std::size_t>(status->block_size);
    }
    // io.open line-buffers a terminal; no regular file is one.
    if (!status || !S_ISREG(status->mode)) {
      line_buffering_ = unlocked([&] { return ::isatty(file_.get()); }).first == 1;
    }
  }
  TextFile(const TextFile &) = delete;
  TextFile &operator=(const TextFile &) = delete;

  // f.write(content)
  void write(Pieces content) {
    pending_ = std::move(content);
    bool flushes_lines = line_buffering_ && pending_.has_any("\n\r");
    if (pending_.size() >= text_chunk || flushes_lines) {
      buffered_write(std::exchange(pending_, {}));
    }
    if (flushes_lines) {
      buffered_flush();
    }
  }

  // f.close(): the text layer's flush, then the buffer's close, which flushes again and closes
  // the descriptor whatever failed before.
  void close() {
    run_chained(
        [&] {
          if (!pending_.empty()) {
            buffered_write(std::exchange(pending_, {}));
          }
          buffered_flush();
        },
        [&] { run_chained([&] { buffered_flush(); }, [&] { file_.close(); }); });
  }

 private:
  // BufferedWriter.write of `bytes` into an empty buffer.
  void buffered_write(Pieces bytes) {
    while (bytes.size() > buffer_size_) {
      bytes.remove_prefix(raw_write(bytes));
      check(PyErr_CheckSignals());
    }
    held_ = std::move(bytes);
  }

  // BufferedWriter.flush: what is unwritten stays held.
  void buffered_flush() {
    while (!held_.empty()) {
      held_.remove_prefix(raw_write(held_));
      check(PyErr_CheckSignals());
    }
  }

  // FileIO.write of the bytes as one buffer: the count write(2) wrote (writev(2) where they are in
  // several pieces); its error as FileIO raises it, naming no file.
  std::size_t raw_write(const Pieces &bytes) {
    std::span<const iovec> vectors = bytes.vectors();
    // Past IOV_MAX pieces, a partial write of the first ones, which the callers go on from.
    int count_of_vectors = static_cast<int>(std::min<std::size_t>(vectors.size(), IOV_MAX));
    auto [count, error] = retried([&] {
      if (vectors.size() == 1) {
        return ::write(file_.get(), vectors.front().iov_base, vectors.front().iov_len);
      }
      return ::writev(file_.get(), vectors.data(), count_of_vectors);
    });
    if (count < 0) {
      raise_os_error(error, nullptr);
    }
    return static_cast<std::size_t>(count);
  }

  FileDescriptor file_;  // closed by close(), or where opening failed after open(2)
  std::size_t buffer_size_ = default_buffer_size;
  bool line_buffering_ = false;
  Pieces pending_;  // in the text layer
  Pieces held_;     // in the buffer
};

}  // namespace

void write_text(PyObject *temporary, std::span<const std::string_view> content) {
  TextFile file(PathName{temporary});
  try {
    file.write(Pieces(content));
  } catch (PyError &) {
    PendingError failure;
    Ref error = std::move(failure.details()[1]);
    {
      HandlingError handling(error.get());
      file.close();
    }
    failure.raise();
  }
  file.close();
}

void replace(PyObject *temporary, PyObject *target) {
  PathName source(temporary);
  PathName destination(target);
  audit("os.rename", "OOii", source.text.get(), destination.text.get(), -1, -1);
  auto [status, error] = unlocked([&] { return ::rename(source.encoded.get(), destination.encoded.get()); });
  if (status < 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, source.text.get(), destination.text.get());
    throw PyError{};
  }
}

}  // namespace marks::system
