#include "run/executor/module_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/crypto/sha256.hpp"
#include "core/text/fill.hpp"
#include "core/text/hex.hpp"
#include "run/executor/host_tool_executor.hpp"

namespace kelno::run::executor {

namespace {

// Closes a descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, reporting the error a delayed write may surface here.
  int close_now() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The SHA-256 of what the descriptor holds, from its current offset; none
// when it cannot be read.
std::optional<std::string> hash_fd(int fd) {
  core::Sha256 hasher;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    hasher.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return core::lower_hex(hasher.finish());
}

// The cache directory, opened without following a final symbolic link and
// checked to be this user's alone.
std::expected<Fd, std::string> open_private_dir(const std::filesystem::path& dir) {
  const std::string not_private = core::fill("cache directory {} is not private to this user", {dir.string()});
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
    ec.clear();
    // Every missing level is made 0700 (a umask can only narrow that).
    std::filesystem::path made;
    for (const auto& part : dir) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
      const int err = errno;
      struct stat st {};
      if (::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(errno_text(err));
    }
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(not_private);
    return std::unexpected(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::unexpected(not_private);
  return fd;
}

// True when the final name already holds this module.
bool reusable(int dir_fd, const std::string& name, std::string_view digest) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto hex = hash_fd(fd.get());
  return hex && *hex == digest;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

std::string module_digest(std::string_view executor_uri) {
  std::string digest(strip_cas(executor_uri));
  for (char& c : digest)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return digest;
}

std::expected<std::filesystem::path, std::string> materialize(const std::filesystem::path& cache_dir,
                                                              std::string_view digest,
                                                              const std::vector<std::uint8_t>& module) {
  // Checked first: the digest becomes a file name, and a module that does
  // not match its address must never be run under it.
  const std::string actual = core::lower_hex(core::sha256(
      std::string_view(reinterpret_cast<const char*>(module.data()), module.size())));
  if (actual != digest) return std::unexpected(core::fill("module bytes do not hash to {}", {digest}));

  auto dir = open_private_dir(cache_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name(digest);
  const std::filesystem::path path = cache_dir / name;
  if (reusable(dir->get(), name, digest)) return path;

  // A name no other call of this process uses; one left by a crashed
  // process with the same id is stepped over.
  std::string tmp;
  std::optional<Fd> out;
  for (int attempt = 0; attempt < 64 && !out; ++attempt) {
    tmp = core::fill("{}.{}.{}.tmp", {digest, core::num(::getpid()), core::num_u(temp_counter.fetch_add(1))});
    const int fd = ::openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd >= 0) out.emplace(fd);
    else if (errno != EEXIST) return std::unexpected(errno_text(errno));
  }
  if (!out) return std::unexpected(errno_text(EEXIST));
  if (!write_all(out->get(), module)) return std::unexpected(errno_text(errno));
  if (::fchmod(out->get(), 0700) != 0) return std::unexpected(errno_text(errno));
  if (out->close_now() != 0) return std::unexpected(errno_text(errno));
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return std::unexpected(errno_text(errno));
  return path;
}

}  // namespace kelno::run::executor
