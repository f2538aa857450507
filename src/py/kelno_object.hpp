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

// A released handle (only reachable through an object the collector already
// cleared) is refused like any other borrow conflict.
inline PyResult<HandleBorrow> borrow_handle(PyObject* self, BorrowKind kind = BorrowKind::Shared) {
  KelnoHandle* handle = handle_of(self);
  if (handle == nullptr) {
    return std::unexpected(Failure{NativeFailure{PyExc_RuntimeError, "the memory handle was released"}});
  }
  return kind == BorrowKind::Shared ? HandleBorrow::shared(*handle) : HandleBorrow::exclusive(*handle);
}

}  // namespace kelno::py
