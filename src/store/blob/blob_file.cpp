#include "store/blob/blob_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/file/regular_file.hpp"
#include "core/text/hex.hpp"
#include "store/blob/blob_fs.hpp"

namespace kelno::store {
namespace {

constexpr int kTempAttempts = 8;

KelnoError io_error(std::string_view what, const std::string& path, int error) {
  return db_err(std::string(what) + " " + path + ": " + std::strerror(error) + " (os error " +
                std::to_string(error) + ")");
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A descriptor of the blob calls (blob_fs), closed through them.
class BlobFd {
 public:
  explicit BlobFd(int fd) : fd_(fd) {}
  BlobFd(const BlobFd&) = delete;
  BlobFd& operator=(const BlobFd&) = delete;
  ~BlobFd() {
    if (fd_ >= 0) blob_fs().close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own error.
  int close() {
    const int rc = blob_fs().close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = blob_fs().write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The folder a path names an entry of.
std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A temporary name nobody can predict, so no other user of the directory
// can plant a file or a link there first.
Result<std::string> temp_name(const std::string& final_path, std::string_view mark) {
  std::uint8_t noise[8];
  if (RAND_bytes(noise, sizeof noise) != 1) {
    return std::unexpected(db_err("temporary file name: the operating system's random source failed"));
  }
  return final_path + std::string(mark) + core::lower_hex(std::span<const std::uint8_t>(noise, sizeof noise));
}

// Places `bytes` at `path` (in `folder`): written to a fresh temporary
// beside it (`path`, `mark` and random digits), made exclusively and
// owner-only (never an entry planted there, never through a link), synced,
// given `mode` when asked, renamed over `path`, and the folder synced. The
// bytes are on the disk before the name is, and the name before the call
// returns; a crash before leaves whatever the name held, never a short file.
Result<void> place_by_rename(const std::string& path, const std::string& folder, std::string_view mark,
                             std::span<const std::uint8_t> bytes, std::optional<mode_t> mode) {
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < kTempAttempts && raw < 0; ++attempt) {
    KELNO_TRY(temp, temp_name(path, mark));
    raw = blob_fs().create_new(temp);
    if (raw < 0 && errno != EEXIST) return std::unexpected(io_error("create", temp, errno));
  }
  if (raw < 0) return std::unexpected(io_error("create", temp, EEXIST));
  BlobFd fd(raw);
  auto fail = [&](std::string_view what, int error) {
    (void)blob_fs().remove_file(temp);
    return std::unexpected(io_error(what, temp, error));
  };
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return fail("write", errno);
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail("chmod", errno);
  if (blob_fs().sync(fd.get()) != 0) return fail("sync", errno);
  if (fd.close() != 0) return fail("close", errno);
  if (blob_fs().rename(temp, path) != 0) return fail("rename", errno);
  return sync_dir(folder);
}

KelnoError entry_missing(std::string_view uri, const std::string& refusal) {
  if (refusal.empty()) return blob_missing(uri);
  return db_err("blob missing: " + std::string(uri) + " (" + refusal + ")");
}

// An open blob file and its size, from the one stat that checked it.
struct OpenEntry {
  int fd = -1;
  off_t size = 0;
};

// Opens the blob file of `uri` for reading without blocking (a FIFO planted
// in the directory opens at once) and without following a link (blob files
// are written by a rename, never linked), and checks it is a regular file;
// the refusal names the entry and its kind, or why it could not be looked at.
Result<OpenEntry> open_blob_entry(const std::string& path, std::string_view uri) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(entry_missing(uri, path + " is not a regular file (a symbolic link)"));
    return std::unexpected(blob_missing(uri));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(entry_missing(
        uri, "stat " + path + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")"));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(entry_missing(uri, path + " is not a regular file (" + core::file_kind(st.st_mode) + ")"));
  }
  return OpenEntry{fd, st.st_size};
}

}  // namespace

std::string fs_blob_path(std::string_view blobs_dir, std::string_view hex) {
  std::string out(blobs_dir);
  out.push_back('/');
  out.append(hex.substr(0, 2));
  out.push_back('/');
  out.append(hex.substr(2));
  return out;
}

Result<void> sync_dir(const std::string& dir) {
  BlobFd fd(blob_fs().open_dir(dir));
  if (fd.get() < 0) return std::unexpected(io_error("open directory", dir, errno));
  if (blob_fs().sync(fd.get()) != 0) return std::unexpected(io_error("sync directory", dir, errno));
  return {};
}

Result<void> make_private_dir(const std::string& path) {
  if (blob_fs().make_dir(path, 0700) == 0) {
    // A new folder's entry lives in its parent until that is synced: a
    // power loss before then takes the folder, and every blob in it, away.
    auto synced = sync_dir(parent_of(path));
    // Gone again (it is empty), so that the next attempt creates and syncs
    // it afresh rather than trust an entry that may not be on the disk.
    if (!synced) ::rmdir(path.c_str());
    return synced;
  }
  const int error = errno;
  struct stat st {};
  if (error == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (error == EEXIST) {
    return std::unexpected(db_err("File exists (os error 17): " + path + " is not a directory"));
  }
  return std::unexpected(io_error("create directory", path, error));
}

Result<void> write_blob_file(std::string_view blobs_dir, std::string_view hex, std::span<const std::uint8_t> stored) {
  const std::string dir(blobs_dir);
  const std::string sub = dir + "/" + std::string(hex.substr(0, 2));
  const std::string path = fs_blob_path(blobs_dir, hex);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};

  KELNO_TRY_VOID(make_private_dir(dir));
  KELNO_TRY_VOID(make_private_dir(sub));

  return place_by_rename(path, sub, ".tmp-", stored, std::nullopt);
}

Result<void> replace_file_durably(const std::string& path, std::span<const std::uint8_t> bytes, std::string_view mark,
                                  std::optional<mode_t> mode) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return place_by_rename(path, folder, mark, bytes, mode);
}

Result<Bytes> read_blob_file(std::string_view blobs_dir, std::string_view hex, std::string_view uri) {
  const std::string path = fs_blob_path(blobs_dir, hex);
  KELNO_TRY(const OpenEntry entry, open_blob_entry(path, uri));
  Fd fd(entry.fd);
  Bytes out;
  out.reserve(static_cast<std::size_t>(entry.size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(blob_missing(uri));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<BlobHead> read_blob_head(std::string_view blobs_dir, std::string_view hex, std::string_view uri,
                                std::size_t prefix) {
  const std::string path = fs_blob_path(blobs_dir, hex);
  KELNO_TRY(const OpenEntry entry, open_blob_entry(path, uri));
  Fd fd(entry.fd);
  BlobHead head;
  head.size = static_cast<std::uint64_t>(entry.size);
  head.prefix.resize(prefix);
  std::size_t got = 0;
  while (got < prefix) {
    const ssize_t n = ::read(fd.get(), head.prefix.data() + got, prefix - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.prefix.resize(got);
  return head;
}

}  // namespace kelno::store
