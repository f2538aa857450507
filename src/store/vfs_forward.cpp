/*
 * Builds SQLite VFS objects that stack on another one: opening a file goes to the caller's
 * function, and the other methods set here hand the call down. The lower VFS travels in pAppData,
 * which is how a forwarder finds its target. Built layers stay in a mutex-guarded static map keyed
 * by full name, so a repeated request gets the name already registered.
 */
#include "store/vfs_forward.hpp"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelno::store {
namespace {

// Forwarders pass this result as the VFS argument too, so the lower method sees its own object and
// pAppData, not the layer's.
sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int x_delete(sqlite3_vfs* v, const char* n, int sync) { return below(v)->xDelete(below(v), n, sync); }
int x_access(sqlite3_vfs* v, const char* n, int flags, int* out) {
  return below(v)->xAccess(below(v), n, flags, out);
}
int x_full_pathname(sqlite3_vfs* v, const char* n, int size, char* out) {
  return below(v)->xFullPathname(below(v), n, size, out);
}
void* x_dl_open(sqlite3_vfs* v, const char* n) { return below(v)->xDlOpen(below(v), n); }
void x_dl_error(sqlite3_vfs* v, int n, char* out) { below(v)->xDlError(below(v), n, out); }
void (*x_dl_sym(sqlite3_vfs* v, void* h, const char* s))(void) { return below(v)->xDlSym(below(v), h, s); }
void x_dl_close(sqlite3_vfs* v, void* h) { below(v)->xDlClose(below(v), h); }
int x_randomness(sqlite3_vfs* v, int n, char* out) { return below(v)->xRandomness(below(v), n, out); }
int x_sleep(sqlite3_vfs* v, int us) { return below(v)->xSleep(below(v), us); }
int x_current_time(sqlite3_vfs* v, double* out) { return below(v)->xCurrentTime(below(v), out); }
int x_get_last_error(sqlite3_vfs* v, int n, char* out) {
  return below(v)->xGetLastError ? below(v)->xGetLastError(below(v), n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
  sqlite3_vfs* r = below(v);
  // The 64-bit clock exists only from version 2 on and may be null even there; otherwise the
  // Julian day is scaled to milliseconds, 2440587.5 becoming 210866760000000.
  if (r->iVersion >= 2 && r->xCurrentTimeInt64) return r->xCurrentTimeInt64(r, out);
  double d = 0;
  const int rc = r->xCurrentTime(r, &d);
  *out = static_cast<sqlite3_int64>(d * 86400000.0);
  return rc;
}

struct Layer {
  // The registered VFS points into this string, so a Layer must stay at one address; the map holds
  // it by pointer.
  std::string name;
  sqlite3_vfs vfs{};
};

}  // namespace

const char* register_vfs_layer(const char* prefix, sqlite3_vfs* below, int head, VfsOpen open) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Layer>, std::less<>> layers;
  if (below == nullptr) return nullptr;
  const std::string name = std::string(prefix) + below->zName;
  std::lock_guard lock(mutex);
  // For a known name, the `head` and `open` of this call are ignored.
  if (auto it = layers.find(name); it != layers.end()) return it->second->name.c_str();
  auto layer = std::make_unique<Layer>();
  layer->name = name;
  sqlite3_vfs& vfs = layer->vfs;
  vfs.iVersion = 2;
  // SQLite allocates this many bytes per file: a head of 16 over 120 gives 136.
  vfs.szOsFile = head + below->szOsFile;
  vfs.mxPathname = below->mxPathname;
  vfs.zName = layer->name.c_str();
  vfs.pAppData = below;
  vfs.xOpen = open;
  vfs.xDelete = x_delete;
  vfs.xAccess = x_access;
  vfs.xFullPathname = x_full_pathname;
  vfs.xDlOpen = x_dl_open;
  vfs.xDlError = x_dl_error;
  vfs.xDlSym = x_dl_sym;
  vfs.xDlClose = x_dl_close;
  vfs.xRandomness = x_randomness;
  vfs.xSleep = x_sleep;
  vfs.xCurrentTime = x_current_time;
  vfs.xGetLastError = x_get_last_error;
  vfs.xCurrentTimeInt64 = x_current_time_int64;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return layers.emplace(name, std::move(layer)).first->second->name.c_str();
}

}  // namespace kelno::store
