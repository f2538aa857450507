#include "store/page_vfs.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace kelno::store::pagevfs {
namespace {

constexpr int kNonce = 12;
constexpr int kTag = 16;
constexpr int kBody = kPageSize - kReserve;
constexpr std::uint8_t kJournalBit = 0x80;
constexpr std::string_view kJournalSuffix = "-journal";
static_assert(kNonce + kTag == kReserve);

struct Pending {
  bool set = false;
  SecretKey key;
  std::uint8_t role = 0;
};
thread_local Pending t_pending;
thread_local std::string t_last_error;

// Keys of the main databases open through this VFS, by the name the engine
// gave them, so their journals find the same key.
struct KeyEntry {
  SecretKey key;
  std::uint8_t role = 0;
  int opens = 0;
};
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, KeyEntry, std::less<>>& vfs_registry() {
  static std::map<std::string, KeyEntry, std::less<>> r;
  return r;
}

enum class PageKind : std::uint8_t { MainDb, Journal };

struct CryptFile {
  sqlite3_file base;
  sqlite3_file* real = nullptr;
  PageKind kind = PageKind::MainDb;
  std::uint8_t role = 0;
  std::string db_name;  // registry key of a main database
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  std::vector<std::uint8_t> scratch;
  // The page number of the journal record being written (its 4-byte write
  // comes just before the page image).
  sqlite3_int64 pgno_offset = -1;
  std::uint32_t pgno = 0;
};

constexpr std::size_t kHeadSize = (sizeof(CryptFile) + 15) & ~std::size_t{15};

sqlite3_vfs* base_vfs() { return static_cast<sqlite3_vfs*>(sqlite3_vfs_find(nullptr)); }

CryptFile* cf(sqlite3_file* f) { return reinterpret_cast<CryptFile*>(f); }

void fail(std::string text) { t_last_error = std::move(text); }

std::string page_label(const CryptFile& f, std::uint32_t pgno) {
  std::string what = f.kind == PageKind::Journal ? "a journal page image of page " : "page ";
  return what + std::to_string(pgno);
}

void make_aad(std::uint8_t aad[5], std::uint32_t pgno, std::uint8_t role) {
  aad[0] = static_cast<std::uint8_t>(pgno);
  aad[1] = static_cast<std::uint8_t>(pgno >> 8);
  aad[2] = static_cast<std::uint8_t>(pgno >> 16);
  aad[3] = static_cast<std::uint8_t>(pgno >> 24);
  aad[4] = role;
}

// in and out may not overlap partially; both are kPageSize bytes.
int seal_page(CryptFile& f, std::uint32_t pgno, std::uint8_t role, const std::uint8_t* in,
              std::uint8_t* out) {
  std::uint8_t* nonce = out + kBody;
  std::uint8_t* tag = nonce + kNonce;
  if (RAND_bytes(nonce, kNonce) != 1) {
    fail("page nonce: the random source failed");
    return SQLITE_IOERR_WRITE;
  }
  std::uint8_t aad[5];
  make_aad(aad, pgno, role);
  int len = 0;
  if (EVP_EncryptInit_ex(f.enc, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(f.enc, nullptr, &len, aad, sizeof aad) != 1 ||
      EVP_EncryptUpdate(f.enc, out, &len, in, kBody) != 1 || len != kBody ||
      EVP_EncryptFinal_ex(f.enc, out + kBody, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(f.enc, EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1) {
    fail("page encryption failed on " + page_label(f, pgno));
    return SQLITE_IOERR_WRITE;
  }
  return SQLITE_OK;
}

int open_page(CryptFile& f, std::uint32_t pgno, std::uint8_t role, const std::uint8_t* in,
              std::uint8_t* out) {
  std::uint8_t nonce[kNonce];
  std::uint8_t tag[kTag];
  std::memcpy(nonce, in + kBody, kNonce);
  std::memcpy(tag, in + kBody + kNonce, kTag);
  std::uint8_t aad[5];
  make_aad(aad, pgno, role);
  int len = 0;
  const bool ok = EVP_DecryptInit_ex(f.dec, nullptr, nullptr, nullptr, nonce) == 1 &&
                  EVP_DecryptUpdate(f.dec, nullptr, &len, aad, sizeof aad) == 1 &&
                  EVP_DecryptUpdate(f.dec, out, &len, in, kBody) == 1 && len == kBody &&
                  EVP_CIPHER_CTX_ctrl(f.dec, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
                  EVP_DecryptFinal_ex(f.dec, out + kBody, &len) == 1;
  if (!ok) {
    // Never hand out unauthenticated bytes.
    std::memset(out, 0, kPageSize);
    fail(page_label(f, pgno) +
         " failed authentication: wrong key, or the file was altered or is not an encrypted "
         "memory file");
    return SQLITE_IOERR_DATA;
  }
  std::memcpy(out + kBody, nonce, kNonce);
  std::memcpy(out + kBody + kNonce, tag, kTag);
  return SQLITE_OK;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Reads one whole stored page into f.scratch. SQLITE_IOERR_SHORT_READ with
// a zeroed scratch means the page lies past the end of the file.
int read_raw(CryptFile& f, sqlite3_int64 offset) {
  const int rc = f.real->pMethods->xRead(f.real, f.scratch.data(), kPageSize, offset);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    if (all_zero(f.scratch.data(), kPageSize)) return rc;
    fail("a page at offset " + std::to_string(offset) + " is truncated");
    return SQLITE_IOERR_DATA;
  }
  return rc;
}

// ---- io methods ----

int x_close(sqlite3_file* file) {
  CryptFile* f = cf(file);
  const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  if (f->kind == PageKind::MainDb) {
    std::lock_guard lock(registry_mutex());
    auto it = vfs_registry().find(f->db_name);
    if (it != vfs_registry().end() && --it->second.opens <= 0) vfs_registry().erase(it);
  }
  EVP_CIPHER_CTX_free(f->enc);
  EVP_CIPHER_CTX_free(f->dec);
  wipe_bytes(f->scratch.data(), f->scratch.size());
  f->~CryptFile();
  return rc;
}

int read_main(CryptFile& f, std::uint8_t* out, int amount, sqlite3_int64 offset) {
  const sqlite3_int64 page_index = offset / kPageSize;
  const sqlite3_int64 within = offset % kPageSize;
  if (within + amount > kPageSize) {
    fail("a read crosses a page boundary");
    return SQLITE_IOERR_READ;
  }
  const auto pgno = static_cast<std::uint32_t>(page_index + 1);
  const int rc = read_raw(f, page_index * kPageSize);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    std::memset(out, 0, static_cast<std::size_t>(amount));
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  if (within == 0 && amount == kPageSize) return open_page(f, pgno, f.role, f.scratch.data(), out);
  // A sub-page read (the 100-byte header, the change counter) is served from
  // the whole decrypted page.
  std::uint8_t page[kPageSize];
  const int orc = open_page(f, pgno, f.role, f.scratch.data(), page);
  if (orc == SQLITE_OK) std::memcpy(out, page + within, static_cast<std::size_t>(amount));
  wipe_bytes(page, sizeof page);
  return orc;
}

int journal_pgno(CryptFile& f, sqlite3_int64 image_offset, std::uint32_t& pgno) {
  if (f.pgno_offset == image_offset - 4) {
    pgno = f.pgno;
    return SQLITE_OK;
  }
  std::uint8_t b[4];
  const int rc = f.real->pMethods->xRead(f.real, b, 4, image_offset - 4);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_READ : rc;
  pgno = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  return SQLITE_OK;
}

int x_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  CryptFile& f = *cf(file);
  auto* out = static_cast<std::uint8_t*>(buf);
  if (f.kind == PageKind::MainDb) return read_main(f, out, amount, offset);
  if (amount != kPageSize || offset < 4) return f.real->pMethods->xRead(f.real, buf, amount, offset);
  std::uint32_t pgno = 0;
  int rc = journal_pgno(f, offset, pgno);
  if (rc != SQLITE_OK) return rc;
  rc = f.real->pMethods->xRead(f.real, f.scratch.data(), kPageSize, offset);
  if (rc == SQLITE_IOERR_SHORT_READ && all_zero(f.scratch.data(), kPageSize)) {
    std::memset(out, 0, kPageSize);
    return rc;
  }
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_DATA : rc;
  return open_page(f, pgno, f.role | kJournalBit, f.scratch.data(), out);
}

int x_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  CryptFile& f = *cf(file);
  const auto* in = static_cast<const std::uint8_t*>(buf);
  if (f.kind == PageKind::MainDb) {
    if (amount != kPageSize || offset % kPageSize != 0) {
      fail("a database write is not one whole page");
      return SQLITE_IOERR_WRITE;
    }
    const auto pgno = static_cast<std::uint32_t>(offset / kPageSize + 1);
    const int rc = seal_page(f, pgno, f.role, in, f.scratch.data());
    if (rc != SQLITE_OK) return rc;
    return f.real->pMethods->xWrite(f.real, f.scratch.data(), kPageSize, offset);
  }
  if (amount == 4) {
    f.pgno_offset = offset;
    f.pgno = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
  }
  if (amount != kPageSize || offset < 4) return f.real->pMethods->xWrite(f.real, buf, amount, offset);
  std::uint32_t pgno = 0;
  int rc = journal_pgno(f, offset, pgno);
  if (rc != SQLITE_OK) return rc;
  rc = seal_page(f, pgno, f.role | kJournalBit, in, f.scratch.data());
  if (rc != SQLITE_OK) return rc;
  return f.real->pMethods->xWrite(f.real, f.scratch.data(), kPageSize, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  CryptFile& f = *cf(file);
  if (f.pgno_offset >= size) f.pgno_offset = -1;
  return f.real->pMethods->xTruncate(f.real, size);
}
int x_sync(sqlite3_file* file, int flags) { return cf(file)->real->pMethods->xSync(cf(file)->real, flags); }
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return cf(file)->real->pMethods->xFileSize(cf(file)->real, size);
}
int x_lock(sqlite3_file* file, int level) { return cf(file)->real->pMethods->xLock(cf(file)->real, level); }
int x_unlock(sqlite3_file* file, int level) {
  return cf(file)->real->pMethods->xUnlock(cf(file)->real, level);
}
int x_check_reserved(sqlite3_file* file, int* out) {
  return cf(file)->real->pMethods->xCheckReservedLock(cf(file)->real, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  return cf(file)->real->pMethods->xFileControl(cf(file)->real, op, arg);
}
// Keeps the journal header (one sector) apart from page images by size.
int x_sector_size(sqlite3_file*) { return 512; }
int x_device_characteristics(sqlite3_file* file) {
  const int c = cf(file)->real->pMethods->xDeviceCharacteristics(cf(file)->real);
  // Atomic-write shortcuts would bypass the journal this VFS seals.
  return c & ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K |
               SQLITE_IOCAP_ATOMIC2K | SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K |
               SQLITE_IOCAP_ATOMIC16K | SQLITE_IOCAP_ATOMIC32K | SQLITE_IOCAP_ATOMIC64K |
               SQLITE_IOCAP_BATCH_ATOMIC);
}

// Version 1: no shared memory (so no WAL) and no memory mapping (so every
// read comes through x_read).
const sqlite3_io_methods kMethods = {
    1,          x_close, x_read,          x_write,          x_truncate,    x_sync,
    x_file_size, x_lock, x_unlock,        x_check_reserved, x_file_control, x_sector_size,
    x_device_characteristics,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool make_contexts(CryptFile& f, const SecretKey& key) {
  f.enc = EVP_CIPHER_CTX_new();
  f.dec = EVP_CIPHER_CTX_new();
  return f.enc != nullptr && f.dec != nullptr &&
         EVP_EncryptInit_ex(f.enc, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) == 1 &&
         EVP_DecryptInit_ex(f.dec, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) == 1;
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  sqlite3_vfs* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL)) == 0 || name == nullptr) {
    fail("an encrypted memory keeps no WAL and no temporary files");
    return SQLITE_CANTOPEN;
  }
  auto* f = new (file) CryptFile{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeadSize);
  f->real->pMethods = nullptr;
  SecretKey key;
  bool have_key = false;
  const std::string_view zname(name);
  if (flags & SQLITE_OPEN_MAIN_DB) {
    f->kind = PageKind::MainDb;
    if (t_pending.set) {
      key = t_pending.key;
      f->role = t_pending.role;
      have_key = true;
      clear_pending_key();
      f->db_name = std::string(zname);
      std::lock_guard lock(registry_mutex());
      auto [it, inserted] = vfs_registry().try_emplace(f->db_name);
      KeyEntry& e = it->second;
      if (!inserted && (e.key != key || e.role != f->role)) {
        // Its journal is found by name, so one file has one key at a time.
        fail("the file is already open with another page key");
        f->~CryptFile();
        return SQLITE_CANTOPEN;
      }
      e.key = key;
      e.role = f->role;
      ++e.opens;
    }
  } else {
    f->kind = PageKind::Journal;
    if (zname.ends_with(kJournalSuffix)) {
      std::lock_guard lock(registry_mutex());
      auto it = vfs_registry().find(zname.substr(0, zname.size() - kJournalSuffix.size()));
      if (it != vfs_registry().end()) {
        key = it->second.key;
        f->role = it->second.role;
        have_key = true;
      }
    }
  }
  if (!have_key) {
    fail("no page key for " + std::string(zname));
    f->~CryptFile();
    return SQLITE_CANTOPEN;
  }
  if (!make_contexts(*f, key)) {
    fail("page cipher setup failed");
    x_close(file);  // the base file is not open yet
    return SQLITE_CANTOPEN;
  }
  f->scratch.resize(kPageSize);
  const int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The base file is not open: release ours without closing it.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->real->pMethods = nullptr;
    x_close(file);
    return rc;
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs* v, const char* n, int sync) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  return r->xDelete(r, n, sync);
}
int x_access(sqlite3_vfs* v, const char* n, int flags, int* out) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  return r->xAccess(r, n, flags, out);
}
int x_full_pathname(sqlite3_vfs* v, const char* n, int size, char* out) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  return r->xFullPathname(r, n, size, out);
}
void* x_dl_open(sqlite3_vfs* v, const char* n) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  return r->xDlOpen(r, n);
}
void x_dl_error(sqlite3_vfs* v, int n, char* out) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  r->xDlError(r, n, out);
}
void (*x_dl_sym(sqlite3_vfs* v, void* h, const char* s))(void) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  return r->xDlSym(r, h, s);
}
void x_dl_close(sqlite3_vfs* v, void* h) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  r->xDlClose(r, h);
}
int x_randomness(sqlite3_vfs* v, int n, char* out) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  return r->xRandomness(r, n, out);
}
int x_sleep(sqlite3_vfs* v, int us) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  return r->xSleep(r, us);
}
int x_current_time(sqlite3_vfs* v, double* out) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  return r->xCurrentTime(r, out);
}
int x_get_last_error(sqlite3_vfs* v, int n, char* out) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  return r->xGetLastError ? r->xGetLastError(r, n, out) : 0;
}
int x_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
  auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
  if (r->iVersion >= 2 && r->xCurrentTimeInt64) return r->xCurrentTimeInt64(r, out);
  double d = 0;
  const int rc = r->xCurrentTime(r, &d);
  *out = static_cast<sqlite3_int64>(d * 86400000.0);
  return rc;
}

constexpr const char* kName = "kelno-page-cipher";

}  // namespace

const char* name() {
  static const bool registered = [] {
    sqlite3_initialize();
    sqlite3_vfs* real = base_vfs();
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kHeadSize) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = kName;
    vfs.pAppData = real;
    vfs.xOpen = x_open;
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
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kName : nullptr;
}

void set_pending_key(const SecretKey& key, std::uint8_t role) {
  t_pending.key = key;
  t_pending.role = role;
  t_pending.set = true;
}

void clear_pending_key() {
  t_pending.key.wipe();
  t_pending.set = false;
}

std::optional<std::string> take_last_error() {
  if (t_last_error.empty()) return std::nullopt;
  std::string out = std::move(t_last_error);
  t_last_error.clear();
  return out;
}

}  // namespace kelno::store::pagevfs
