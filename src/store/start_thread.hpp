#pragma once
// How the engine starts a helper thread. A helper only ever speeds work up
// or takes work the caller could do itself, so a thread the process will
// not start (a thread limit, no memory for its stack) is never a reason to
// refuse the call that wanted it.
#include <functional>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kelno::store {

// std::thread's constructor, or in a test one that fails as it does when
// the process may start no more threads.
using StartThread = std::function<std::thread(std::function<void()>)>;

std::thread start_thread(std::function<void()> body);

// The started thread, or none when it could not start (std::system_error,
// or no memory for the body or the thread); the body then never runs.
template <class Body>
std::optional<std::thread> try_start_thread(const StartThread& start, Body&& body) {
  try {
    return start(std::function<void()>(std::forward<Body>(body)));
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace kelno::store
