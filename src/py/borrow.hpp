#pragma once
// Borrows of a handle for the whole duration of one call, including the
// time it runs with the interpreter lock released. Shared borrows coexist;
// an exclusive one coexists with nothing.
#include <cstdint>
#include <utility>

#include "py/failure.hpp"
#include "py/kelno_handle.hpp"

namespace kelno::py {

class HandleBorrow {
 public:
  // "Already mutably borrowed" while an exclusive borrow is held.
  static PyResult<HandleBorrow> shared(KelnoHandle& handle) {
    std::int64_t seen = handle.borrows.load();
    do {
      if (seen < 0) return runtime_error("Already mutably borrowed");
    } while (!handle.borrows.compare_exchange_weak(seen, seen + 1));
    return HandleBorrow(&handle, false);
  }
  // "Already borrowed" while any other borrow is held.
  static PyResult<HandleBorrow> exclusive(KelnoHandle& handle) {
    std::int64_t expected = 0;
    if (!handle.borrows.compare_exchange_strong(expected, -1)) {
      return runtime_error(expected < 0 ? "Already mutably borrowed" : "Already borrowed");
    }
    return HandleBorrow(&handle, true);
  }

  HandleBorrow(const HandleBorrow&) = delete;
  HandleBorrow& operator=(const HandleBorrow&) = delete;
  HandleBorrow(HandleBorrow&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), exclusive_(other.exclusive_) {}
  HandleBorrow& operator=(HandleBorrow&&) = delete;
  ~HandleBorrow() {
    if (handle_ == nullptr) return;
    if (exclusive_) {
      handle_->borrows.store(0);
    } else {
      handle_->borrows.fetch_sub(1);
    }
  }

  KelnoHandle& operator*() const { return *handle_; }
  KelnoHandle* operator->() const { return handle_; }

 private:
  HandleBorrow(KelnoHandle* handle, bool exclusive) : handle_(handle), exclusive_(exclusive) {}
  static std::unexpected<Failure> runtime_error(const char* text) {
    return std::unexpected(Failure{NativeFailure{PyExc_RuntimeError, text}});
  }

  KelnoHandle* handle_;
  bool exclusive_;
};

}  // namespace kelno::py
