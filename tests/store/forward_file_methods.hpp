#pragma once
// The file methods a test VFS passes through to the file below it
// unchanged: reads and reads through a mapping, sizes, locks, file controls
// and the shared-memory index of a write-ahead log (memory, not I/O). A
// layer sets these first and then its own writes, syncs and whatever else
// it watches (its reads too, when it watches them).
#include <sqlite3.h>

namespace kelno::store::testing {

// `File` starts with its sqlite3_file and holds the file below as `real`.
template <class File>
void forward_file_methods(sqlite3_io_methods& m) {
  m.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xRead(real, out, n, at);
  };
  m.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xFetch(real, at, n, out);
  };
  m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xUnfetch(real, at, p);
  };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xFileSize(real, size);
  };
  m.xLock = [](sqlite3_file* f, int level) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xLock(real, level);
  };
  m.xUnlock = [](sqlite3_file* f, int level) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xUnlock(real, level);
  };
  m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xCheckReservedLock(real, out);
  };
  m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xFileControl(real, op, arg);
  };
  m.xSectorSize = [](sqlite3_file* f) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xSectorSize(real);
  };
  m.xDeviceCharacteristics = [](sqlite3_file* f) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xDeviceCharacteristics(real);
  };
  m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xShmMap(real, page, size, extend, out);
  };
  m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xShmLock(real, offset, n, flags);
  };
  m.xShmBarrier = [](sqlite3_file* f) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    real->pMethods->xShmBarrier(real);
  };
  m.xShmUnmap = [](sqlite3_file* f, int remove) {
    sqlite3_file* real = reinterpret_cast<File*>(f)->real;
    return real->pMethods->xShmUnmap(real, remove);
  };
}

}  // namespace kelno::store::testing
