// The locked update every change runs in:
//
//     with _LOCK:
//         with the exclusive flock of marks.json.lock held:
//             <read, change and save the document>
//
// `_LOCK` is entered and left as a `with` statement does it; the lock file is never removed.
// May use: the module namespace, the system calls, the host's special-method lookup.
#include <fcntl.h>
#include <sys/file.h>

#include "host/compat.hpp"
#include "store/store.hpp"
#include "system/system.hpp"

namespace marks {
namespace {

// The exclusive flock on marks.json.lock that keeps other processes out of a read-modify-write.
// Closing the descriptor releases it, also when the process dies.
class StoreLock {
 public:
  StoreLock(const Context &context, PyObject *product_id, StoreAccess access) {
    Ref bundle = call_bundle_dir(context, product_id);
    if (access == StoreAccess::create) {
      call_method(bundle.get(), context[Name::mkdir], {},
                  {{context[Name::parents], Py_True}, {context[Name::exist_ok], Py_True}});
    } else if (!truthy(call_method(bundle.get(), context[Name::is_dir]).get())) {
      return;  // no store: an edit of it finds nothing and writes nothing
    }
    // Opened and locked with the audit events and errors of os.open and fcntl.flock.
    constexpr int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    Ref name = Ref::steal(PyOS_FSPath(true_divide(bundle.get(), context[Name::lock_file_name]).get()));
    system::EncodedPath file_name(name.get());
    audit("open", "OOi", name.get(), Py_None, flags);
    fd_.reset(system::open_file(file_name, flags, name.get()));
    audit("fcntl.flock", "ii", fd_.get(), LOCK_EX);
    system::lock_exclusive(fd_.get());
    // Another client's save may have renamed a new marks.json over the name that this client's
    // cache still maps to the old file; the read under the lock must see that save.
    system::refresh_names_beside(file_name.get());
  }

 private:
  system::FileDescriptor fd_;
};

}  // namespace

Ref locked_update(const Context &context, PyObject *product_id, StoreAccess access, UpdateBody body) {
  Ref manager = context.global(Name::lock_global);
  Ref enter = lookup_special(manager.get(), context[Name::enter],
                             "'%.200s' object does not support the context manager protocol");
  Ref exit = lookup_special(manager.get(), context[Name::exit],
                            "'%.200s' object does not support the context manager protocol "
                            "(missed __exit__ method)");
  call(enter.get());
  Ref result;
  try {
    StoreLock store_lock(context, product_id, access);
    result = body();
  } catch (...) {
    set_error_for_current_exception();
    PendingError pending;
    auto [type, value, traceback] = pending.details();
    bool suppressed = false;
    try {
      suppressed = truthy(call(exit.get(), {type.get(), value.get(), traceback.get()}).get());
    } catch (PyError &) {
      pending.raise_as_context_of_current();
    }
    if (suppressed) {
      return none();
    }
    pending.raise();
  }
  call(exit.get(), {Py_None, Py_None, Py_None});
  return result;
}

}  // namespace marks
