// The process-wide single-writer registry: the absolute paths of the memory
// files a handle (or an open in progress) holds.
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "store/kelno.hpp"

namespace kelno::store {
namespace {

// Each path with the process that holds it: a child forked from that
// process inherits the map, not the handles' locks, so an entry of another
// process is the parent's and no reason to refuse the child's own open
// (the file's writer lock still refuses a second writer).
struct Registry {
  std::mutex mutex;
  std::map<std::string, pid_t, std::less<>> paths;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

Result<OpenFileGuard> OpenFileGuard::acquire(std::string absolute_path) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const pid_t self = ::getpid();
  if (auto it = r.paths.find(absolute_path); it != r.paths.end() && it->second == self) {
    return std::unexpected(KelnoError::store_busy(
        absolute_path +
        " is already open in this process. One memory is one writer: share the handle (it is safe "
        "across threads) instead of opening a second one \xE2\x80\x94 a second handle keeps its own "
        "sequence and dictionary allocators, and their first collision fails the OTHER handle's "
        "write"));
  }
  r.paths.insert_or_assign(absolute_path, self);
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
  if (auto it = r.paths.find(path_); it != r.paths.end() && it->second == ::getpid()) r.paths.erase(it);
}

}  // namespace kelno::store
