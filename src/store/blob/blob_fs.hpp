#pragma once
// The file-system calls that change a memory's blob directory (and write
// its key file): creating a folder, creating, writing, syncing and closing
// a file, renaming it into place, syncing a folder and removing a file. They go through one
// process-wide table, so that a test can stand a layer between the blob
// files and the disk (one that fails, or "loses power" at a chosen call,
// throwing away what was never synced), as the engine's own files have.
// Reads go straight to the file system: they change nothing a crash could
// lose.
//
// Each call answers as its system call does: -1 (or a negative count) with
// errno set on failure.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kelno::store {

class BlobFs {
 public:
  BlobFs() = default;
  BlobFs(const BlobFs&) = delete;
  BlobFs& operator=(const BlobFs&) = delete;
  virtual ~BlobFs() = default;

  // mkdir(2).
  virtual int make_dir(const std::string& path, mode_t mode) = 0;
  // A new file for writing, owner-only, never an existing entry or a link.
  virtual int create_new(const std::string& path) = 0;
  // A folder, opened to sync its entries.
  virtual int open_dir(const std::string& path) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  // fsync(2) of a file or a folder.
  virtual int sync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // A rename that never replaces: -1 with EEXIST when `to` exists.
  virtual int rename_new(const std::string& from, const std::string& to) = 0;
  // unlink(2).
  virtual int remove_file(const std::string& path) = 0;
};

// The calls in use: the system's own unless a test stood a layer in front.
BlobFs& blob_fs();

// Stands `fs` in front of the blob files for the rest of the process (null:
// the system's calls again). Call it before any memory is opened: a write in
// flight keeps the table it started with only by chance.
void install_blob_fs(BlobFs* fs);

}  // namespace kelno::store
