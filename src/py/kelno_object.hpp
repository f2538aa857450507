#pragma once
// The layout of a Python Kelno object and the borrow every method takes of
// its handle.
#include "py/borrow.hpp"
#include "py/failure.hpp"
#include "py/kelno_handle.hpp"

namespace kelno::py {

// The Python object owns one handle; null until the constructor succeeds
// and again after the handle was released.
struct KelnoObject {
  PyObject_HEAD
  KelnoHandle* handle;
};

inline KelnoHandle* handle_of(PyObject* self) { return reinterpret_cast<KelnoObject*>(self)->handle; }

enum class BorrowKind : bool { Shared, Exclusive };

// True when this thread is inside a host callback (an embedder) that the
// handle's own store is running: the store mutex is held by the very call
// that would have to wait for it.
bool inside_own_callback(const KelnoHandle& handle);

// Registers, once per process, the fork handler that keeps
// this_process_id current in a forked child.
void watch_for_forks();
// This process's id, without a system call once watch_for_forks ran.
std::int64_t this_process_id();
// True in a process forked from the one that opened the handle.
bool opened_in_another_process(const KelnoHandle& handle);
// The refusal of a call through a handle inherited across a fork.
Failure inherited_handle_failure(const KelnoHandle& handle);

// A released handle (only reachable through an object the collector already
// cleared) is refused like any other borrow conflict.
inline PyResult<HandleBorrow> borrow_handle(PyObject* self, BorrowKind kind = BorrowKind::Shared) {
  KelnoHandle* handle = handle_of(self);
  if (handle == nullptr) {
    return std::unexpected(Failure{NativeFailure{PyExc_RuntimeError, "the memory handle was released"}});
  }
  if (opened_in_another_process(*handle)) return std::unexpected(inherited_handle_failure(*handle));
  if (inside_own_callback(*handle)) {
    return std::unexpected(Failure{NativeFailure{
        PyExc_RuntimeError,
        "Kelno methods cannot be called from inside an embedder/reranker callback of the same handle: the call "
        "that invoked the callback holds the handle's store"}});
  }
  return kind == BorrowKind::Shared ? HandleBorrow::shared(*handle) : HandleBorrow::exclusive(*handle);
}

}  // namespace kelno::py
