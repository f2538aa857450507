#pragma once
// A store handle behind its own mutex, with an explicit poisoned flag.
//
// The store handle has no lock of its own; every access to it runs inside
// `run`. An exception escaping an action (an allocation that failed, above
// all) may leave the handle half-updated: a transaction open, a cache or a
// counter ahead of the file. `run` then brings the handle back in line with
// the file (resync_after_fault) before it lets the mutex go, and the action
// fails with a coded error; the next call finds a working handle. Only when
// that resync itself fails is the cell poisoned: every later `run` refuses
// with an internal error instead of touching the handle again. An action
// that fails because the database engine itself ran out of memory is
// handled the same way as one an allocation failure threw out of.
// `read_through_poison` is for the few flags that stay meaningful whatever
// happened (the read-only flag).
//
// A host callback the store calls while `run` holds the mutex (an embedder)
// runs on the same thread; if it reaches the same store again, `run` refuses
// at once instead of waiting forever for a mutex its own thread holds.
#include <atomic>
#include <concepts>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "store/db.hpp"
#include "store/fault_resync.hpp"
#include "store/fresh_read.hpp"
#include "store/kelno.hpp"

namespace kelno::cal {

namespace detail {
template <class R>
struct StoreResult {
  using type = core::Result<R>;
};
template <class T>
struct StoreResult<std::expected<T, core::KelnoError>> {
  using type = std::expected<T, core::KelnoError>;
};
}  // namespace detail

// What `run` returns for an action returning R: R itself when it is already
// a Result, else Result<R>.
template <class R>
using StoreResult = typename detail::StoreResult<std::remove_cvref_t<R>>::type;

core::KelnoError store_poisoned_error();
core::KelnoError store_reentered_error();
// STO-E001: the action ran out of memory and was abandoned, the handle
// resynchronised.
core::KelnoError store_exhausted_error();
// SYS-E001: the action failed with an exception (a fault of ours) and was
// abandoned, the handle resynchronised.
core::KelnoError store_fault_error(std::string_view what);

class LockedStore {
 public:
  explicit LockedStore(std::unique_ptr<store::Kelno> store) : store_(std::move(store)) {}
  LockedStore(const LockedStore&) = delete;
  LockedStore& operator=(const LockedStore&) = delete;

  // Takes the mutex, runs `action(store)`, releases it on every path.
  template <class F>
    requires std::invocable<F, store::Kelno&>
  StoreResult<std::invoke_result_t<F, store::Kelno&>> run(F&& action) const {
    using R = std::invoke_result_t<F, store::Kelno&>;
    if (held_by_this_thread()) return std::unexpected(store_reentered_error());
    std::lock_guard lock(mutex_);
    const Owner owner(owner_);
    if (poisoned_) return std::unexpected(store_poisoned_error());
    try {
      // A read-only handle's read runs again when an erasure retired an id
      // it may have read with (store/fresh_read.hpp): checked once per call,
      // not per name looked up.
      if constexpr (std::is_void_v<R>) {
        return store::read_as_if_fresh(*store_, [&]() -> core::Result<void> {
          action(*store_);
          return {};
        });
      } else {
        StoreResult<R> out =
            store::read_as_if_fresh(*store_, [&]() -> StoreResult<R> { return StoreResult<R>(action(*store_)); });
        if (ran_out_of_memory(out)) {
          if (!resynced()) return std::unexpected(store_poisoned_error());
          return std::unexpected(store_exhausted_error());
        }
        return out;
      }
    } catch (const std::bad_alloc&) {
      if (!resynced()) return std::unexpected(store_poisoned_error());
      return std::unexpected(store_exhausted_error());
    } catch (const std::exception& e) {
      if (!resynced()) return std::unexpected(store_poisoned_error());
      return std::unexpected(store_fault_error(e.what()));
    } catch (...) {
      if (!resynced()) return std::unexpected(store_poisoned_error());
      return std::unexpected(store_fault_error("an unknown exception"));
    }
  }

  // Reads the handle under the mutex, ignoring the poisoned flag. `read`
  // must not throw.
  template <class F>
  auto read_through_poison(F&& read) const {
    std::lock_guard lock(mutex_);
    const Owner owner(owner_);
    return std::forward<F>(read)(static_cast<const store::Kelno&>(*store_));
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // True while this thread is inside `run` (or `read_through_poison`).
  bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  // Whether the action failed because the database engine ran out of
  // memory: handled as an allocation failure thrown out of it.
  template <class T>
  static bool ran_out_of_memory(const std::expected<T, core::KelnoError>& out) {
    return !out && out.error() == store::engine_out_of_memory();
  }

  // Called with the mutex held, after an action threw: true when the handle
  // is back in line with its file. The allocations the action made are
  // released by then, so the resync usually has the memory it needs; should
  // it fail or throw as well, the cell is poisoned.
  bool resynced() const noexcept {
    try {
      if (store::resync_after_fault(*store_)) return true;
    } catch (...) {
    }
    poisoned_ = true;
    return false;
  }

  // Marks the calling thread as the holder for the life of one locked scope.
  struct Owner {
    explicit Owner(std::atomic<std::thread::id>& slot) : slot_(slot) { slot_.store(std::this_thread::get_id()); }
    ~Owner() { slot_.store(std::thread::id{}); }
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    std::atomic<std::thread::id>& slot_;
  };

  mutable std::atomic<std::thread::id> owner_{};
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;
  std::unique_ptr<store::Kelno> store_;
};

}  // namespace kelno::cal
