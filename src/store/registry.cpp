// The process-wide single-writer registry: the absolute paths of the memory
// files a handle (or an open in progress) holds.
#include <mutex>
#include <set>
#include <string>

#include "store/kelno.hpp"

namespace kelno::store {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string, std::less<>> paths;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Result<OpenFileGuard> OpenFileGuard::acquire(std::string absolute_path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.paths.contains(absolute_path)) {
    return std::unexpected(KelnoError::store_busy(
        absolute_path +
        " is already open in this process. One memory is one writer: share the handle (it is safe "
        "across threads) instead of opening a second one \xE2\x80\x94 a second handle keeps its own "
        "sequence and dictionary allocators, and their first collision fails the OTHER handle's "
        "write"));
  }
  r.paths.insert(absolute_path);
  return OpenFileGuard(std::move(absolute_path));
}

OpenFileGuard::OpenFileGuard(std::string path) : path_(std::move(path)), held_(true) {}

OpenFileGuard::OpenFileGuard(OpenFileGuard&& other) noexcept
    : path_(std::move(other.path_)), held_(other.held_), writer_(std::move(other.writer_)) {
  other.held_ = false;
}

OpenFileGuard::~OpenFileGuard() { release(); }

void OpenFileGuard::keep(WriterLock lock) { writer_ = std::move(lock); }

OpenFileGuard& OpenFileGuard::operator=(OpenFileGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    held_ = other.held_;
    writer_ = std::move(other.writer_);
    other.held_ = false;
  }
  return *this;
}

void OpenFileGuard::release() {
  writer_.reset();
  if (!held_) return;
  held_ = false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.erase(path_);
}

}  // namespace kelno::store
