/*
 * Counts this process's engine holds on each file and parks descriptors whose closing would drop
 * the engine's locks. Closing parks a descriptor while its file is held, opening hands a parked
 * one out again, and the last release closes what is left. One mutex-guarded registry serves all
 * three, so a hold must be taken before a descriptor of that file is closed.
 */
#include "store/engine_held_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

namespace kelno::store {
namespace {

struct HeldFile {
  int holds = 0;
  std::vector<int> kept;
};

struct Registry {
  std::mutex mutex;
  // Keyed by device and inode, so two paths to one file share an entry.
  std::map<std::pair<std::uint64_t, std::uint64_t>, HeldFile> files;
};

// Never destroyed: a handle may close while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

EngineFileHold EngineFileHold::take(std::uint64_t dev, std::uint64_t ino) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  ++r.files[{dev, ino}].holds;
  return EngineFileHold(dev, ino);
}

EngineFileHold& EngineFileHold::operator=(EngineFileHold&& other) noexcept {
  if (this != &other) {
    // The old file's hold goes first, which may close its parked descriptors.
    release();
    dev_ = other.dev_;
    ino_ = other.ino_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void EngineFileHold::release() {
  if (!held_) return;
  held_ = false;
  std::vector<int> closing;
  {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    auto it = r.files.find({dev_, ino_});
    if (it == r.files.end()) return;
    // With two holds, the first release leaves 1 and returns; the second reaches 0 and takes the
    // descriptors.
    if (--it->second.holds > 0) return;
    closing = std::move(it->second.kept);
    r.files.erase(it);
  }
  for (int fd : closing) ::close(fd);
}

int open_beside_engine(const std::string& path, int flags, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    auto it = r.files.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    if (it != r.files.end() && it->second.holds > 0 && !it->second.kept.empty()) {
      const int fd = it->second.kept.back();
      // Removed from the list, so no two callers are given the same descriptor.
      it->second.kept.pop_back();
      return fd;
    }
  }
  return ::open(path.c_str(), flags, mode);
}

void close_beside_engine(int fd) {
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    auto it = r.files.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    if (it != r.files.end() && it->second.holds > 0) {
      // The registry owns `fd` from here; the caller must not use it again.
      it->second.kept.push_back(fd);
      return;
    }
  }
  ::close(fd);
}

}  // namespace kelno::store
