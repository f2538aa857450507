/*
 * Runs the body on a std::thread; a failed start throws.
 */
#include "store/start_thread.hpp"

namespace kelno::store {

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace kelno::store
