#pragma once
// Folds the write-ahead log of a memory file back into the file on a thread
// of its own. Left to the engine, the commit that takes the log past
// its fold point copies the whole log into the file and syncs the file
// before it returns: a batch write then waits for the previous batches'
// pages as well as its own. Here that commit only asks for a fold and
// returns once its own frames are synced; the fold runs beside the caller's
// next steps, on a connection of its own, as the engine's passive fold
// does (it copies what no reader still needs and never waits for one).
//
// The writer's own whole fold (after an erasure) empties the log; a read
// in progress that holds frames of it keeps them, and the erased rows'
// earlier pages with them. That fold is then owed: the thread tries it
// again now and then until the log is empty, so those pages leave the
// files once that read ends, whether or not the writer writes again.
//
// A sealed file's folder opens its connection with a copy of the page key,
// which it wipes once that connection is open (the connection's files keep
// their own cipher state, as the writer's do).
//
// A folder whose connection will not open on the file (its path leads
// elsewhere, or the process is out of descriptors) leaves the folds at
// commit to the commits, and goes on trying an owed whole fold.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "store/secret_key.hpp"
#include "store/start_thread.hpp"

struct sqlite3;

namespace kelno::store {

// What the folder's connection to a sealed file opens it with: the page
// key, the file's role byte and whether its log binds pages to their frames.
struct FolderPageKey {
  SecretKey key;
  std::uint8_t role = 0;
  bool bind_log_frames = false;
};

class LogFolder {
 public:
  // The folder of the file at `path` (device and inode `dev`, `ino`: a fold
  // runs only while the path still leads there), opened through `vfs`
  // (with `page_key` for a sealed file: `vfs` is then the page cipher's);
  // none when its thread cannot start.
  static std::unique_ptr<LogFolder> start(std::string path, std::uint64_t dev, std::uint64_t ino, const char* vfs,
                                          const StartThread& start = store::start_thread,
                                          std::optional<FolderPageKey> page_key = std::nullopt);
  // Waits for a fold under way, then stops the thread.
  ~LogFolder();
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;

  // The log reached its fold point at a commit: a fold runs soon (once,
  // however many commits asked since the last one began).
  void request();
  // Returns once no fold is asked for or under way (tests).
  void wait_idle();
  // Returns once no fold is under way, and starts none until `release`:
  // the writer folds the log whole itself meanwhile and finds it to itself.
  void hold();
  // Lets folds run again; `log_emptied` says whether the writer's whole
  // fold emptied the log, and a fold that did not is owed from then on.
  void release(bool log_emptied);
  // Whether a whole fold is owed (tests).
  bool whole_fold_owed() const;
  // Whether the folder's last fold could not run (its connection would not
  // open on the file); the writer folds at its commits as the engine would
  // until one does.
  bool failed() const;
  // Folds run so far, and whether one is under way (tests).
  std::uint64_t folds() const;
  bool folding() const;

  // Engine log frames at a commit from which a fold is asked for: the
  // engine's own fold point.
  static constexpr int kFoldFrames = 1000;
  // How often an owed whole fold is tried again.
  static constexpr std::chrono::milliseconds kWholeFoldRetry{200};

 private:
  LogFolder(std::string path, std::uint64_t dev, std::uint64_t ino, const char* vfs,
            std::optional<FolderPageKey> page_key);
  void run();
  bool next_fold(std::unique_lock<std::mutex>& lock, bool& whole);
  bool open_connection();

  const std::string path_;
  const std::uint64_t dev_;
  const std::uint64_t ino_;
  const char* const vfs_;
  // Until the connection has opened (only the folder's thread touches it
  // once it runs).
  std::optional<FolderPageKey> page_key_;
  sqlite3* db_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool folding_ = false;
  bool stop_ = false;
  bool failed_ = false;
  bool held_ = false;
  bool whole_owed_ = false;
  std::chrono::steady_clock::time_point next_whole_try_{};
  std::uint64_t folds_ = 0;
  std::optional<std::thread> thread_;
};

// The engine's log hook for a writer whose log `folder` (a LogFolder) folds:
// asks for a fold once a commit leaves the log at its fold point, or folds
// at once when the folder has failed.
int ask_log_fold(void* folder, sqlite3* db, const char* schema, int frames);

}  // namespace kelno::store
