#include "store/page_vfs.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "store/guard_vfs.hpp"
#include "store/kdf.hpp"
#include "store/vfs_forward.hpp"

namespace kelno::store::pagevfs {
namespace {

constexpr int kNonce = 12;
constexpr int kTag = 16;
constexpr int kBody = kPageSize - kReserve;
constexpr std::uint8_t kJournalBit = 0x80;
constexpr std::uint8_t kWalBit = 0x40;
constexpr std::string_view kJournalSuffix = "-journal";
constexpr std::string_view kWalSuffix = "-wal";
// The log's layout: a header, then frames of a frame header and one page.
constexpr sqlite3_int64 kWalHeader = 32;
constexpr sqlite3_int64 kFrameHeader = 24;
constexpr sqlite3_int64 kFrame = kFrameHeader + kPageSize;
// Where a frame header keeps its salts and its two checksums.
constexpr int kSaltAt = 8;
constexpr int kChecksumAt = 16;
static_assert(kNonce + kTag == kReserve);

struct Pending {
  bool set = false;
  SecretKey key;
  std::uint8_t role = 0;
  bool bind_log_frames = false;
};
thread_local Pending t_pending;
thread_local std::string t_last_error;

// Keys of the main databases open through this VFS, by the name the engine
// gave them, so their journals find the same key.
struct KeyEntry {
  SecretKey key;
  std::uint8_t role = 0;
  bool bind_log_frames = false;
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

enum class PageKind : std::uint8_t { MainDb, Journal, Wal };

struct CryptFile {
  sqlite3_file base;
  sqlite3_file* real = nullptr;
  PageKind kind = PageKind::MainDb;
  std::uint8_t role = 0;
  std::string db_name;  // registry key of a main database
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  // A log only: the block cipher, under a key of its own, that masks each
  // frame header's checksums.
  EVP_CIPHER_CTX* mask = nullptr;
  std::vector<std::uint8_t> scratch;
  // Whether the file's log seals each page with its frame's place in the
  // log (the memory's key file says so), not with its page number alone.
  bool bind_frames = false;
  // The page number of the journal record or log frame being written (its
  // page number's write comes just before the page image).
  sqlite3_int64 pgno_offset = -1;
  std::uint32_t pgno = 0;
};

constexpr std::size_t kHeadSize = (sizeof(CryptFile) + 15) & ~std::size_t{15};

CryptFile* cf(sqlite3_file* f) { return reinterpret_cast<CryptFile*>(f); }

void fail(std::string text) { t_last_error = std::move(text); }

std::string page_label(const CryptFile& f, std::uint32_t pgno) {
  std::string what = f.kind == PageKind::Journal ? "a journal page image of page "
                     : f.kind == PageKind::Wal   ? "a log frame of page "
                                                 : "page ";
  return what + std::to_string(pgno);
}

// Where a sealed page sits, as its associated data binds it: the page
// number and the role byte, and for a bound log page also its frame's index
// in the log and the log header's two salts (which change each time the log
// starts over), so a frame moved within the log or replayed from an older
// log fails authentication.
struct Place {
  std::uint32_t pgno = 0;
  std::uint8_t role = 0;
  bool in_log = false;
  std::uint64_t frame = 0;
  std::uint8_t salts[8] = {};
};

constexpr int kPlaceAadMax = 5 + 8 + 8;

int make_aad(std::uint8_t aad[kPlaceAadMax], const Place& at) {
  aad[0] = static_cast<std::uint8_t>(at.pgno);
  aad[1] = static_cast<std::uint8_t>(at.pgno >> 8);
  aad[2] = static_cast<std::uint8_t>(at.pgno >> 16);
  aad[3] = static_cast<std::uint8_t>(at.pgno >> 24);
  aad[4] = at.role;
  if (!at.in_log) return 5;
  for (int i = 0; i < 8; ++i) aad[5 + i] = static_cast<std::uint8_t>(at.frame >> (56 - 8 * i));
  std::memcpy(aad + 13, at.salts, 8);
  return kPlaceAadMax;
}

Place page_place(std::uint32_t pgno, std::uint8_t role) { return Place{pgno, role}; }

// Where the log header keeps its two salts.
constexpr sqlite3_int64 kWalSaltsAt = 16;

// in and out may not overlap partially; both are kPageSize bytes.
int seal_page(CryptFile& f, const Place& at, const std::uint8_t* in, std::uint8_t* out) {
  const std::uint32_t pgno = at.pgno;
  std::uint8_t* nonce = out + kBody;
  std::uint8_t* tag = nonce + kNonce;
  if (RAND_bytes(nonce, kNonce) != 1) {
    fail("page nonce: the random source failed");
    return SQLITE_IOERR_WRITE;
  }
  std::uint8_t aad[kPlaceAadMax];
  const int aad_size = make_aad(aad, at);
  int len = 0;
  if (EVP_EncryptInit_ex(f.enc, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(f.enc, nullptr, &len, aad, aad_size) != 1 ||
      EVP_EncryptUpdate(f.enc, out, &len, in, kBody) != 1 || len != kBody ||
      EVP_EncryptFinal_ex(f.enc, out + kBody, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(f.enc, EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1) {
    fail("page encryption failed on " + page_label(f, pgno));
    return SQLITE_IOERR_WRITE;
  }
  return SQLITE_OK;
}

int open_page(CryptFile& f, const Place& at, const std::uint8_t* in, std::uint8_t* out) {
  const std::uint32_t pgno = at.pgno;
  std::uint8_t nonce[kNonce];
  std::uint8_t tag[kTag];
  std::memcpy(nonce, in + kBody, kNonce);
  std::memcpy(tag, in + kBody + kNonce, kTag);
  std::uint8_t aad[kPlaceAadMax];
  const int aad_size = make_aad(aad, at);
  int len = 0;
  const bool ok = EVP_DecryptInit_ex(f.dec, nullptr, nullptr, nullptr, nonce) == 1 &&
                  EVP_DecryptUpdate(f.dec, nullptr, &len, aad, aad_size) == 1 &&
                  EVP_DecryptUpdate(f.dec, out, &len, in, kBody) == 1 && len == kBody &&
                  EVP_CIPHER_CTX_ctrl(f.dec, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
                  EVP_DecryptFinal_ex(f.dec, out + kBody, &len) == 1;
  if (!ok) {
    // Never hand out unauthenticated bytes.
    std::memset(out, 0, kPageSize);
    fail(page_label(f, pgno) + (at.in_log ? " (frame " + std::to_string(at.frame) + " of the log)" : "") +
         " failed authentication: wrong key, or the file was altered or is not an encrypted "
         "memory file");
    return SQLITE_IOERR_DATA;
  }
  // The engine's page image keeps zeros where the page stores its nonce and
  // tag: the log's checksums cover the whole image the engine wrote, so a
  // page must read back exactly as it was written.
  std::memset(out + kBody, 0, kReserve);
  return SQLITE_OK;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Reads `amount` stored bytes at `offset` into f.scratch. A short read that
// found nothing stays the engine's short read (past the end of the file,
// scratch zeroed); one that found something is a truncated page, refused as
// SQLITE_IOERR_DATA with "<what> at offset N is truncated" as the error text
// (none when `what` is null).
int read_stored(CryptFile& f, int amount, sqlite3_int64 offset, const char* what) {
  const int rc = f.real->pMethods->xRead(f.real, f.scratch.data(), amount, offset);
  if (rc != SQLITE_IOERR_SHORT_READ || all_zero(f.scratch.data(), static_cast<std::size_t>(amount))) return rc;
  if (what != nullptr) fail(std::string(what) + " at offset " + std::to_string(offset) + " is truncated");
  return SQLITE_IOERR_DATA;
}

// Seals the page image `in` (page `pgno`, under `role`) and writes it at
// `offset`.
int write_sealed(CryptFile& f, const Place& at, const std::uint8_t* in, sqlite3_int64 offset) {
  if (const int rc = seal_page(f, at, in, f.scratch.data()); rc != SQLITE_OK) return rc;
  return f.real->pMethods->xWrite(f.real, f.scratch.data(), kPageSize, offset);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The page number a journal record or a log frame header stores `gap` bytes
// before its page image at `offset`: the one just written when that was it,
// else read back.
int cached_pgno(CryptFile& f, sqlite3_int64 offset, sqlite3_int64 gap, std::uint32_t& pgno) {
  if (f.pgno_offset == offset - gap) {
    pgno = f.pgno;
    return SQLITE_OK;
  }
  std::uint8_t b[4];
  const int rc = f.real->pMethods->xRead(f.real, b, 4, offset - gap);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_READ : rc;
  pgno = be32(b);
  return SQLITE_OK;
}

// The place of a page in frame `frame` of the log `f`, under the salts its
// header holds now (read each time: another process may have started the
// log over since).
int log_place(CryptFile& f, std::uint32_t pgno, sqlite3_int64 frame, Place& at) {
  at = page_place(pgno, f.role | kWalBit);
  if (!f.bind_frames) return SQLITE_OK;
  at.in_log = true;
  at.frame = static_cast<std::uint64_t>(frame);
  const int rc = f.real->pMethods->xRead(f.real, at.salts, sizeof at.salts, kWalSaltsAt);
  return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_READ : rc;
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
  EVP_CIPHER_CTX_free(f->mask);
  wipe_bytes(f->scratch.data(), f->scratch.size());
  f->~CryptFile();
  return rc;
}

// Whether the log beside the database starts with a frame whose page opens
// under this file's key: the log then holds pages of this file, and the key
// is the file's (under another key every frame reads as torn, and the
// engine would take the log for empty).
bool log_holds_frames(CryptFile& f) {
  if (f.db_name.empty()) return false;
  const int fd = ::open((f.db_name + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(kFrame));
  Place at;
  struct stat st {};
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::pread(fd, frame.data(), frame.size(), kWalHeader) == static_cast<ssize_t>(frame.size()) &&
                    ::pread(fd, at.salts, sizeof at.salts, kWalSaltsAt) == static_cast<ssize_t>(sizeof at.salts);
  ::close(fd);
  std::uint8_t page[kPageSize];
  const std::uint32_t pgno = read ? be32(frame.data()) : 0;
  at.pgno = pgno;
  at.role = f.role | kWalBit;
  at.in_log = f.bind_frames;
  at.frame = 0;
  const bool opens = pgno != 0 && open_page(f, at, frame.data() + kFrameHeader, page) == SQLITE_OK;
  wipe_bytes(page, sizeof page);
  wipe_bytes(frame.data(), frame.size());
  return opens;
}

// The header every sealed file's first page starts with, as far as the
// engine reads it before it opens the log: its format, page size and
// reserve, payload fractions and text encoding; the counters are left 0.
void fixed_header(std::uint8_t* page) {
  std::memset(page, 0, kPageSize);
  static constexpr char kMagic[] = "SQLite format 3";
  std::memcpy(page, kMagic, sizeof kMagic);  // with its closing zero
  page[16] = static_cast<std::uint8_t>(kPageSize >> 8);
  page[17] = static_cast<std::uint8_t>(kPageSize & 0xff);
  page[18] = 2;  // read and written through the log
  page[19] = 2;
  page[20] = static_cast<std::uint8_t>(kReserve);
  page[21] = 64;
  page[22] = 32;
  page[23] = 32;
  page[59] = 1;  // UTF-8
}

int read_main(CryptFile& f, std::uint8_t* out, int amount, sqlite3_int64 offset) {
  const sqlite3_int64 page_index = offset / kPageSize;
  const sqlite3_int64 within = offset % kPageSize;
  if (within + amount > kPageSize) {
    fail("a read crosses a page boundary");
    return SQLITE_IOERR_READ;
  }
  const auto pgno = static_cast<std::uint32_t>(page_index + 1);
  const int rc = read_stored(f, kPageSize, page_index * kPageSize, "a page");
  if (rc == SQLITE_IOERR_SHORT_READ) {
    std::memset(out, 0, static_cast<std::size_t>(amount));
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  if (within == 0 && amount == kPageSize) return open_page(f, page_place(pgno, f.role), f.scratch.data(), out);
  // A sub-page read (the 100-byte header, the change counter) is served from
  // the whole decrypted page.
  std::uint8_t page[kPageSize];
  int orc = open_page(f, page_place(pgno, f.role), f.scratch.data(), page);
  const auto reopened_by_log = [&] {
    // The first page's own refusal is the one to report otherwise.
    std::string refusal = t_last_error;
    const bool holds = log_holds_frames(f);
    t_last_error = std::move(refusal);
    return holds;
  };
  if (orc != SQLITE_OK && pgno == 1 && within == 0 && reopened_by_log()) {
    // A power loss during a checkpoint can leave the first page torn while
    // the log still holds every page the checkpoint was copying, that one
    // included. The engine reads the header of the file alone, before it
    // opens the log, only for the page size and reserve of the file, which
    // a sealed file always has the same; it then reads the first page whole
    // through the log, authenticated, or from the file, where a page that
    // is still torn (or was altered) is refused.
    fixed_header(page);
    t_last_error.clear();
    orc = SQLITE_OK;
  }
  if (orc == SQLITE_OK) std::memcpy(out, page + within, static_cast<std::size_t>(amount));
  wipe_bytes(page, sizeof page);
  return orc;
}

// ---- the log ----
//
// The engine writes a frame as two writes, its header and then its page, and
// reads a frame back whole (recovery, checksum rewrites) or its page alone
// (reads, checkpoints). Each page is sealed like a database page, with the
// log's role bit, under the page number its frame header names. The header
// stays readable, but its two checksums, sums over the page's plain bytes,
// are masked: the block cipher, under a key derived for this use only, of
// the frame's salts and its index in the log. A frame whose mask does not
// match reads as a torn frame, which ends the log there.

int mask_checksums(CryptFile& f, std::uint8_t* header, sqlite3_int64 frame) {
  std::uint8_t block[16];
  std::memcpy(block, header + kSaltAt, 8);
  for (int i = 0; i < 8; ++i)
    block[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(frame) >> (56 - 8 * i));
  std::uint8_t out[32];
  int len = 0;
  if (EVP_EncryptUpdate(f.mask, out, &len, block, sizeof block) != 1 || len != 16) {
    fail("log checksum mask failed");
    return SQLITE_IOERR;
  }
  for (int i = 0; i < 8; ++i) header[kChecksumAt + i] ^= out[i];
  return SQLITE_OK;
}

// The frame, and the offset within it, of a position past the log header.
struct FramePos {
  sqlite3_int64 frame;
  sqlite3_int64 within;
};
FramePos frame_pos(sqlite3_int64 offset) { return {(offset - kWalHeader) / kFrame, (offset - kWalHeader) % kFrame}; }

int wal_read(CryptFile& f, std::uint8_t* out, int amount, sqlite3_int64 offset) {
  if (offset + amount <= kWalHeader) return f.real->pMethods->xRead(f.real, out, amount, offset);
  if (offset < kWalHeader) {
    fail("a log read crosses the log header");
    return SQLITE_IOERR_READ;
  }
  const FramePos at = frame_pos(offset);
  if (at.within == kFrameHeader && amount == kPageSize) {
    std::uint32_t pgno = 0;
    int rc = cached_pgno(f, offset, kFrameHeader, pgno);
    if (rc != SQLITE_OK) return rc;
    rc = read_stored(f, kPageSize, offset, "a log frame");
    if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, kPageSize);
    if (rc != SQLITE_OK) return rc;
    Place place;
    if (rc = log_place(f, pgno, at.frame, place); rc != SQLITE_OK) return rc;
    return open_page(f, place, f.scratch.data(), out);
  }
  if (at.within == 0 && (amount == kFrameHeader || amount == kFrame)) {
    const int rc = read_stored(f, amount, offset, "a log frame");
    if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, static_cast<std::size_t>(amount));
    if (rc != SQLITE_OK) return rc;
    if (const int mrc = mask_checksums(f, f.scratch.data(), at.frame); mrc != SQLITE_OK) return mrc;
    std::memcpy(out, f.scratch.data(), kFrameHeader);
    if (amount == kFrameHeader) return SQLITE_OK;
    Place place;
    if (const int prc = log_place(f, be32(f.scratch.data()), at.frame, place); prc != SQLITE_OK) return prc;
    const int orc = open_page(f, place, f.scratch.data() + kFrameHeader, out + kFrameHeader);
    if (orc == SQLITE_IOERR_DATA) {
      // Whole frames are read to find where the log ends. A writer stopped
      // between a frame's header and its page leaves a header over an older
      // frame's page: that frame was never committed, and it ends the log,
      // as a frame whose checksums fail does (an all-zero frame names no
      // page). An altered frame ends it there too, as cutting the log short
      // would; a page the log's index leads to is read alone, above, and
      // refused.
      (void)take_last_error();
      std::memset(out, 0, static_cast<std::size_t>(amount));
      return SQLITE_OK;
    }
    return orc;
  }
  fail("a log read is not one frame, one frame header or one page");
  return SQLITE_IOERR_READ;
}

int wal_write(CryptFile& f, const std::uint8_t* in, int amount, sqlite3_int64 offset) {
  if (offset == 0 && amount == kWalHeader) return f.real->pMethods->xWrite(f.real, in, amount, offset);
  const FramePos at = offset >= kWalHeader ? frame_pos(offset) : FramePos{0, -1};
  if (at.within == 0 && amount == kFrameHeader) {
    std::uint8_t header[kFrameHeader];
    std::memcpy(header, in, sizeof header);
    f.pgno_offset = offset;
    f.pgno = be32(header);
    if (const int rc = mask_checksums(f, header, at.frame); rc != SQLITE_OK) return rc;
    return f.real->pMethods->xWrite(f.real, header, kFrameHeader, offset);
  }
  if (at.within == kFrameHeader && amount == kPageSize) {
    std::uint32_t pgno = 0;
    if (const int rc = cached_pgno(f, offset, kFrameHeader, pgno); rc != SQLITE_OK) return rc;
    Place place;
    if (const int rc = log_place(f, pgno, at.frame, place); rc != SQLITE_OK) return rc;
    return write_sealed(f, place, in, offset);
  }
  // Never write bytes this layer has not sealed.
  fail("a log write is not one frame header or one page");
  return SQLITE_IOERR_WRITE;
}

int x_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  CryptFile& f = *cf(file);
  auto* out = static_cast<std::uint8_t*>(buf);
  if (f.kind == PageKind::MainDb) return read_main(f, out, amount, offset);
  if (f.kind == PageKind::Wal) return wal_read(f, out, amount, offset);
  if (amount != kPageSize || offset < 4) return f.real->pMethods->xRead(f.real, buf, amount, offset);
  std::uint32_t pgno = 0;
  int rc = cached_pgno(f, offset, 4, pgno);
  if (rc != SQLITE_OK) return rc;
  // A truncated journal page is refused with the engine's own text.
  rc = read_stored(f, kPageSize, offset, nullptr);
  if (rc == SQLITE_IOERR_SHORT_READ) std::memset(out, 0, kPageSize);
  if (rc != SQLITE_OK) return rc;
  return open_page(f, page_place(pgno, f.role | kJournalBit), f.scratch.data(), out);
}

int x_write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  CryptFile& f = *cf(file);
  const auto* in = static_cast<const std::uint8_t*>(buf);
  if (f.kind == PageKind::MainDb) {
    if (amount != kPageSize || offset % kPageSize != 0) {
      fail("a database write is not one whole page");
      return SQLITE_IOERR_WRITE;
    }
    return write_sealed(f, page_place(static_cast<std::uint32_t>(offset / kPageSize + 1), f.role), in, offset);
  }
  if (f.kind == PageKind::Wal) return wal_write(f, in, amount, offset);
  if (amount == 4) {
    f.pgno_offset = offset;
    f.pgno = be32(in);
  }
  if (amount != kPageSize || offset < 4) return f.real->pMethods->xWrite(f.real, buf, amount, offset);
  std::uint32_t pgno = 0;
  if (const int rc = cached_pgno(f, offset, 4, pgno); rc != SQLITE_OK) return rc;
  return write_sealed(f, page_place(pgno, f.role | kJournalBit), in, offset);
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
  int out = c & ~(SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_ATOMIC512 | SQLITE_IOCAP_ATOMIC1K | SQLITE_IOCAP_ATOMIC2K |
                  SQLITE_IOCAP_ATOMIC4K | SQLITE_IOCAP_ATOMIC8K | SQLITE_IOCAP_ATOMIC16K |
                  SQLITE_IOCAP_ATOMIC32K | SQLITE_IOCAP_ATOMIC64K | SQLITE_IOCAP_BATCH_ATOMIC);
  // Without it the engine pads a commit to a sector boundary and may split
  // a frame's page across two writes, which a page sealed whole cannot take.
  // The platform VFS reports it unless told otherwise.
  if (cf(file)->kind == PageKind::Wal) out |= SQLITE_IOCAP_POWERSAFE_OVERWRITE;
  return out;
}

// The log's index lives in shared memory beside the database; it holds page
// numbers and frame positions, never page contents.
int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return cf(file)->real->pMethods->xShmMap(cf(file)->real, page, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return cf(file)->real->pMethods->xShmLock(cf(file)->real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { cf(file)->real->pMethods->xShmBarrier(cf(file)->real); }
int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  return cf(file)->real->pMethods->xShmUnmap(cf(file)->real, delete_flag);
}

// Version 2: shared memory for the log's index, and no memory mapping (so
// every read comes through x_read).
const sqlite3_io_methods kMethods = {
    2,           x_close,   x_read,        x_write,     x_truncate,       x_sync,
    x_file_size, x_lock,    x_unlock,      x_check_reserved, x_file_control, x_sector_size,
    x_device_characteristics,
    x_shm_map,   x_shm_lock, x_shm_barrier, x_shm_unmap, nullptr,          nullptr,
};

bool make_contexts(CryptFile& f, const SecretKey& key) {
  f.enc = EVP_CIPHER_CTX_new();
  f.dec = EVP_CIPHER_CTX_new();
  if (f.enc == nullptr || f.dec == nullptr ||
      EVP_EncryptInit_ex(f.enc, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(f.dec, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) != 1) {
    return false;
  }
  if (f.kind != PageKind::Wal) return true;
  auto mask_key = hkdf_sha256(key, "kelno.wal.checksums.v1");
  f.mask = EVP_CIPHER_CTX_new();
  return mask_key && f.mask != nullptr &&
         EVP_EncryptInit_ex(f.mask, EVP_aes_256_ecb(), nullptr, mask_key->bytes().data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(f.mask, 0) == 1;
}

// The key of the main database that a journal or log named `file` belongs
// to.
bool key_beside(std::string_view file, std::string_view suffix, SecretKey& key, CryptFile& f) {
  if (!file.ends_with(suffix)) return false;
  std::lock_guard lock(registry_mutex());
  auto it = vfs_registry().find(file.substr(0, file.size() - suffix.size()));
  if (it == vfs_registry().end()) return false;
  key = it->second.key;
  f.role = it->second.role;
  f.bind_frames = it->second.bind_log_frames;
  return true;
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  sqlite3_vfs* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  if ((flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) == 0 || name == nullptr) {
    fail("an encrypted memory keeps no temporary files");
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
      f->bind_frames = t_pending.bind_log_frames;
      have_key = true;
      clear_pending_key();
      f->db_name = std::string(zname);
      std::lock_guard lock(registry_mutex());
      auto [it, inserted] = vfs_registry().try_emplace(f->db_name);
      KeyEntry& e = it->second;
      if (!inserted && (e.key != key || e.role != f->role || e.bind_log_frames != f->bind_frames)) {
        // Its journal is found by name, so one file has one key at a time.
        fail("the file is already open with another page key");
        f->~CryptFile();
        return SQLITE_CANTOPEN;
      }
      e.key = key;
      e.role = f->role;
      e.bind_log_frames = f->bind_frames;
      ++e.opens;
    }
  } else if (flags & SQLITE_OPEN_WAL) {
    f->kind = PageKind::Wal;
    have_key = key_beside(zname, kWalSuffix, key, *f);
  } else {
    f->kind = PageKind::Journal;
    have_key = key_beside(zname, kJournalSuffix, key, *f);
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
  f->scratch.resize(kFrame);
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

}  // namespace

const char* name(const char* base) {
  // Below the cipher: the file-kind guard over the chosen base VFS.
  const char* guard = guardvfs::name(base);
  return guard == nullptr ? nullptr
                          : register_vfs_layer("kelno-page-cipher/", sqlite3_vfs_find(guard), static_cast<int>(kHeadSize),
                                               x_open);
}

void set_pending_key(const SecretKey& key, std::uint8_t role, bool bind_log_frames) {
  t_pending.key = key;
  t_pending.role = role;
  t_pending.bind_log_frames = bind_log_frames;
  t_pending.set = true;
}

void clear_pending_key() {
  t_pending.key.wipe();
  t_pending.set = false;
}

std::optional<std::string> take_last_error() { return take_error(t_last_error); }

}  // namespace kelno::store::pagevfs
