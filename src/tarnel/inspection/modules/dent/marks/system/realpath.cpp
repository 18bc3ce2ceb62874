// A filename's real path made from the system calls (see realpath.hpp).
// May use: POSIX through system.hpp, and the C API.
#include "system/realpath.hpp"

#include "system/system.hpp"

namespace marks::system {

// The length is tested first because PyUnicode_READ_CHAR checks no bounds; empty text counts as
// relative.
bool starts_with_separator(PyObject *text) {
  return PyUnicode_GET_LENGTH(text) != 0 && PyUnicode_READ_CHAR(text, 0) == '/';
}

bool is_ascii(PyObject *text, const char *expected) {
  return PyUnicode_CompareWithASCIIString(text, expected) == 0;
}

Ref concat(PyObject *left, PyObject *right) { return Ref::steal(PyUnicode_Concat(left, right)); }

Ref substring(PyObject *text, Py_ssize_t start, Py_ssize_t end) {
  return Ref::steal(PyUnicode_Substring(text, start, end));
}

namespace {

// The index of the first (direction 1) or last (-1) separator in `text`, or -1.
Py_ssize_t find_separator(PyObject *text, int direction) {
  Py_ssize_t at = PyUnicode_FindChar(text, '/', 0, PyUnicode_GET_LENGTH(text), direction);
  // PyUnicode_FindChar gives -1 for no match but -2 with an exception set, so the two must stay
  // apart.
  if (at == -2) {
    throw PyError{};
  }
  return at;
}

struct Texts {
  Ref separator = Ref::steal(PyUnicode_FromOrdinal('/'));
  Ref parent = text("..");
  Ref empty = Ref::steal(PyUnicode_New(0, 0));
};

// posixpath.join(a, b).
Ref joined(const Texts &texts, PyObject *a, PyObject *b) {
  if (starts_with_separator(b)) {
    return Ref::new_ref(b);
  }
  Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  // An empty `a` must add no separator, or a relative path would turn absolute. An empty `b`
  // leaves a trailing separator: "/a" and "" give "/a/".
  if (length == 0 || PyUnicode_READ_CHAR(a, length - 1) == '/') {
    return concat(a, b);
  }
  return concat(a, concat(texts.separator.get(), b).get());
}

// posixpath.split(p): the head (its trailing separators stripped unless it is all separators)
// and the tail.
std::pair<Ref, Ref> split(PyObject *path) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(path);
  // Without a separator this is -1 + 1 = 0: an empty head, and the whole text as tail. For "/a/b"
  // the tail starts at 3 and the head is cut back to "/a".
  Py_ssize_t tail_start = find_separator(path, -1) + 1;
  Py_ssize_t head_end = tail_start;
  while (head_end > 0 && PyUnicode_READ_CHAR(path, head_end - 1) == '/') {
    --head_end;
  }
  return {substring(path, 0, head_end == 0 ? tail_start : head_end), substring(path, tail_start, length)};
}

// posixpath.normpath of an absolute path, as posix._path_normpath makes it: "//" kept where
// exactly two separators lead, "." and empty parts dropped, ".." taking away the part before it.
Ref normalized(const Texts &texts, PyObject *path) {
  Py_ssize_t length = PyUnicode_GET_LENGTH(path);
  Py_ssize_t leading = 0;
  while (leading < length && PyUnicode_READ_CHAR(path, leading) == '/') {
    ++leading;
  }
  Ref parts = Ref::steal(PyUnicode_Split(path, texts.separator.get(), -1));
  Ref kept = new_list();
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(parts.get()); ++index) {
    PyObject *part = PyList_GET_ITEM(parts.get(), index);
    if (PyUnicode_GET_LENGTH(part) == 0 || is_ascii(part, ".")) {
      continue;
    }
    Py_ssize_t count = PyList_GET_SIZE(kept.get());
    // ".." removes the last kept part, is dropped at the root, and stays only where a relative
    // path has nothing left to remove: "/a/../../b" gives "/b", "a/../../b" gives "../b".
    if (!is_ascii(part, "..")) {
      append(kept.get(), part);
    } else if (count != 0 && !is_ascii(PyList_GET_ITEM(kept.get(), count - 1), "..")) {
      check(PyList_SetSlice(kept.get(), count - 1, count, nullptr));
    } else if (leading == 0) {
      append(kept.get(), part);
    }
  }
  Ref root = leading == 0   ? texts.empty.copy()
             : leading == 2 ? substring(path, 0, 2)
                            : texts.separator.copy();
  Ref text = concat(root.get(), Ref::steal(PyUnicode_Join(texts.separator.get(), kept.get())).get());
  return PyUnicode_GET_LENGTH(text.get()) != 0 ? std::move(text) : Ref::steal(PyUnicode_FromOrdinal('.'));
}

bool is_link(PyObject *path) {
  EncodedPath encoded(path);  // raises what os.lstat's conversion of the str raises
  bool link = false;
  // A failed status call counts as "not a link", so a missing component is kept as it stands and
  // the walk goes on.
  return link_status(encoded, link) == 0 && link;
}

// The target of the link `path`, or an empty Ref with the errno in `error`.
Ref link_target(PyObject *path, int &error) {
  EncodedPath encoded(path);
  return system::link_target(encoded, error);
}

// Resolves by recursion, one level for each link entered. `seen_` is shared by all levels and
// never reset, so an object serves one filename.
class JoinedRealPath {
 public:
  explicit JoinedRealPath(int depth_limit) : depth_limit_(depth_limit) {}

  std::optional<Ref> operator()(PyObject *filename) {
    std::optional<Joined> result = join_real_path(texts_.empty.copy(), Ref::new_ref(filename), 0);
    if (!result) {
      return std::nullopt;
    }
    // abspath: the current directory joined in front of a relative path, then normpath.
    Ref path = std::move(result->path);
    // The walk itself starts from an empty path, so the current directory is needed only if the
    // result is still relative. `ok` is not consulted: a loop still yields a path.
    if (!starts_with_separator(path.get())) {
      path = joined(texts_, current_directory().get(), path.get());
    }
    return normalized(texts_, path.get());
  }

 private:
  // `ok` is false once a loop was met; `path` then ends in parts that were left unresolved.
  struct Joined {
    Ref path;
    bool ok;
  };

  std::optional<Joined> join_real_path(Ref path, Ref rest, int depth) {
    // An absolute `rest` discards `path`, which is how an absolute link target restarts at the
    // root. Further leading separators give empty names, skipped below.
    if (starts_with_separator(rest.get())) {
      rest = substring(rest.get(), 1, PyUnicode_GET_LENGTH(rest.get()));
      path = texts_.separator.copy();
    }
    while (PyUnicode_GET_LENGTH(rest.get()) != 0) {
      // name, _, rest = rest.partition(sep)
      Py_ssize_t at = find_separator(rest.get(), 1);
      Ref name = at == -1 ? std::move(rest) : substring(rest.get(), 0, at);
      rest = at == -1 ? texts_.empty.copy() : substring(rest.get(), at + 1, PyUnicode_GET_LENGTH(rest.get()));
      if (PyUnicode_GET_LENGTH(name.get()) == 0 || is_ascii(name.get(), ".")) {
        continue;
      }
      // `path` has its links resolved already, so ".." can be taken textually: "/a" becomes "/",
      // and "/" stays. If the part split off was itself "..", both are put back: ".." becomes
      // "../..".
      if (is_ascii(name.get(), "..")) {
        if (PyUnicode_GET_LENGTH(path.get()) != 0) {
          auto [head, tail] = split(path.get());
          path = std::move(head);
          if (is_ascii(tail.get(), "..")) {
            path = joined(texts_, joined(texts_, path.get(), texts_.parent.get()).get(), texts_.parent.get());
          }
        } else {
          path = texts_.parent.copy();
        }
        continue;
      }
      Ref new_path = joined(texts_, path.get(), name.get());
      if (!is_link(new_path.get())) {
        path = std::move(new_path);
        continue;
      }
      // An exact str key: the lookup runs no Python code.
      PyObject *known = PyDict_GetItemWithError(seen_.get(), new_path.get());
      if (known == nullptr && PyErr_Occurred()) {
        throw PyError{};
      }
      if (known != nullptr) {
        // A path here is the link's finished result, reused without reading it again. None means
        // the link is still being resolved further out, so meeting it again is a loop.
        if (known != Py_None) {
          path = Ref::new_ref(known);
          continue;
        }
        return Joined{joined(texts_, new_path.get(), rest.get()), false};  // a loop
      }
      setitem(seen_.get(), new_path.get(), Py_None);
      // With a limit of 0 the first link already gives up. The empty result passes through every
      // level, abandoning the whole resolution.
      if (depth >= depth_limit_) {
        return std::nullopt;
      }
      int error = 0;
      Ref target = link_target(new_path.get(), error);
      if (!target) {
        raise_os_error(error, new_path.get());
      }
      // `path` is still the directory holding the link, the base for a relative target: for "/a/l"
      // pointing to "../b", the inner walk goes from "/a" to "/b".
      std::optional<Joined> inner = join_real_path(std::move(path), std::move(target), depth + 1);
      if (!inner) {
        return std::nullopt;
      }
      if (!inner->ok) {
        return Joined{joined(texts_, inner->path.get(), rest.get()), false};
      }
      path = std::move(inner->path);
      // Replaces the None mark, so a later meeting with this link is no longer taken for a loop.
      setitem(seen_.get(), new_path.get(), path.get());
    }
    return Joined{std::move(path), true};
  }

  Texts texts_;
  Ref seen_ = new_dict();
  int depth_limit_;
};

}  // namespace

std::optional<Ref> joined_real_path(PyObject *filename, int depth_limit) {
  return JoinedRealPath(depth_limit)(filename);
}

// Resolves with an explicit stack instead of recursion, so nested links need no depth limit. The
// next part is at the end of `rest`, hence the reversed splits.
Ref stacked_real_path(PyObject *filename) {
  Texts texts;
  auto reversed_parts = [&](PyObject *text) {
    Ref parts = Ref::steal(PyUnicode_Split(text, texts.separator.get(), -1));
    check(PyList_Reverse(parts.get()));
    return parts;
  };
  auto pop = [](PyObject *list) {
    Py_ssize_t last = PyList_GET_SIZE(list) - 1;
    // The new reference is taken before the slice is deleted, as the list may hold the only other
    // one. The list must not be empty.
    Ref item = Ref::new_ref(PyList_GET_ITEM(list, last));
    check(PyList_SetSlice(list, last, last + 1, nullptr));
    return item;
  };
  Ref rest = reversed_parts(filename);
  Ref path = starts_with_separator(filename) ? texts.separator.copy() : current_directory();
  Ref seen = new_dict();
  while (PyList_GET_SIZE(rest.get()) != 0) {
    Ref name = pop(rest.get());
    // None marks that all parts of a link's target are used up; the link's own path lies beneath
    // it, and `path` is now what it resolves to.
    if (name.get() == Py_None) {
      Ref link = pop(rest.get());
      setitem(seen.get(), link.get(), path.get());
      continue;
    }
    if (PyUnicode_GET_LENGTH(name.get()) == 0 || is_ascii(name.get(), ".")) {
      continue;
    }
    if (is_ascii(name.get(), "..")) {
      Py_ssize_t at = find_separator(path.get(), -1);
      if (at == -1) {
        PyErr_SetString(PyExc_ValueError, "substring not found");  // str.rindex's
        throw PyError{};
      }
      path = at == 0 ? texts.separator.copy() : substring(path.get(), 0, at);
      continue;
    }
    // The root already ends in a separator; adding another would give "//a".
    Ref new_path = is_ascii(path.get(), "/")
                       ? concat(path.get(), name.get())
                       : concat(concat(path.get(), texts.separator.get()).get(), name.get());
    if (!is_link(new_path.get())) {
      path = std::move(new_path);
      continue;
    }
    PyObject *known = PyDict_GetItemWithError(seen.get(), new_path.get());
    if (known == nullptr && PyErr_Occurred()) {
      throw PyError{};
    }
    if (known != nullptr) {
      // On a loop the link's own path is kept and the remaining parts are still walked, whereas
      // JoinedRealPath stops there.
      path = known != Py_None ? Ref::new_ref(known) : std::move(new_path);  // resolved, or a loop
      continue;
    }
    int error = 0;
    Ref target = link_target(new_path.get(), error);
    // An unreadable link is kept as a plain component; JoinedRealPath raises the error instead.
    if (!target) {
      path = std::move(new_path);
      continue;
    }
    setitem(seen.get(), new_path.get(), Py_None);
    if (starts_with_separator(target.get())) {
      path = texts.separator.copy();
    }
    // Pushed in this order, the target's parts come off first, then None, then the link's path. A
    // relative target continues from `path`, still the link's directory.
    append(rest.get(), new_path.get());
    append(rest.get(), Py_None);
    Ref target_parts = reversed_parts(target.get());
    Py_ssize_t size = PyList_GET_SIZE(rest.get());
    check(PyList_SetSlice(rest.get(), size, size, target_parts.get()));
  }
  return path;
}

}  // namespace marks::system
