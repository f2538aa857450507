/*
 * Turns a passphrase into a 32-byte-style secret key with Argon2id, taking the salt and costs from
 * a one-line key file kept beside the memory as its path plus ".kdf". Deriving a key reads and
 * parses that file, or draws a salt and places a new file when neither it nor a non-empty memory
 * exists, and then hashes the passphrase under the resulting parameters. Formatting and parsing
 * must stay inverse to each other, because the same salt and costs have to come back at each open.
 * A separate HKDF step makes further keys from an existing one, and failures are returned as
 * crypto errors.
 */
#include "store/kdf.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/file/regular_file.hpp"
#include "core/text/unicode.hpp"
#include "core/text/hex.hpp"
#include "store/blob/blob_file.hpp"
#include "store/blob/blob_fs.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

// These values are what a new key file gets and also the floor that kdf_weakness measures against.
// Raising the memory or time value makes it report key files written with the present ones, and a
// reported file is refused while no memory exists beside it.
constexpr std::uint32_t kDefaultMemoryKib = 19456;
constexpr std::uint32_t kDefaultTimeCost = 2;
constexpr std::uint32_t kDefaultParallelism = 1;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The views point into `text`, which must outlive them. Runs of separators give no empty tokens,
// so the newline that ends a key file adds nothing to the count.
std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ws(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ws(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Rewraps the core decoder's error as a crypto error, the kind the callers here return.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  auto bytes = core::decode_hex(text);
  if (!bytes) return std::unexpected(kdf_err(bytes.error()));
  return std::move(*bytes);
}

// Takes decimal digits with at most one leading '+', which from_chars would not accept itself. "+"
// alone and "-1" are invalid, and 4294967296 is too large.
Result<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::unexpected(kdf_err("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(kdf_err("invalid digit found in string"));
  // Checked before the conversion, so that a long run of digits with a stray letter is reported as
  // an invalid digit and not as an overflow.
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(kdf_err("invalid digit found in string"));
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(kdf_err("number too large to fit in target type"));
  if (ec != std::errc{} || ptr != digits.data() + digits.size())
    return std::unexpected(kdf_err("invalid digit found in string"));
  return v;
}


// Missing is kept apart from Failed because only Missing may lead to a new salt. A key file that
// exists but cannot be read has to stop the open.
enum class ReadOutcome { Ok, Missing, Failed };

// The key file is read only when it is a regular file: a FIFO would block
// the open forever and a device or a symbolic link is nothing this memory
// wrote. The open itself never blocks and never follows a link, and a file
// far larger than one line of parameters is refused before it is read.
constexpr std::uint64_t kMaxKeyFile = 64 << 10;

ReadOutcome read_text_file(const std::string& path, std::string& out, std::string& error) {
  struct stat st {};
  // Only ENOENT counts as missing. Any other lstat error falls through to the read, which reports
  // it, and a dangling link passes lstat and is then refused as a link.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return ReadOutcome::Missing;
  auto text = core::read_regular_file(path, kMaxKeyFile, core::FinalLink::Refuse);
  if (!text) {
    // Picks the joining words by the error's opening text, giving "key file X is not a regular
    // file" or "key file X: reason". It depends on the wording used by read_regular_file.
    const bool kind = text.error().starts_with("not a regular file");
    error = "key file " + path + (kind ? " is " : ": ") + text.error();
    return ReadOutcome::Failed;
  }
  out = std::move(*text);
  if (!core::is_valid_utf8(out)) {
    error = "stream did not contain valid UTF-8";
    return ReadOutcome::Failed;
  }
  return ReadOutcome::Ok;
}

// RAND_bytes takes an int length, so `n` must fit in one; the callers here ask for 8 and 16 bytes.
Result<void> random_fill(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1)
    return std::unexpected(kdf_err("the operating system's random source failed"));
  return {};
}


// The folder whose entry for `path` must be synced: "/a/m.kdf" gives "/a", "/m.kdf" gives "/", and
// a bare "m.kdf" gives the current folder.
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A write may take only part of the bytes, so the loop goes on from where the last one stopped and
// retries when a signal interrupts it. On false, errno still holds the cause for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = blob_fs().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Places a new key file holding `line`, owner-only whatever the umask
// (whoever can rewrite the salt and costs can lock the owner out). False
// when a key file already exists there (another process placed it first).
//
// The sealed pages are unreadable without it, so the key file is whole and
// on the disk, and so is its name, before the memory file it keys is made:
// the line is written to a temporary, synced, renamed into place without
// replacing anything, and the folder synced. A crash leaves the key file
// whole or absent, never empty or short.
Result<bool> place_key_file(const std::string& sidecar, std::string_view line) {
  // Eight random bytes become 16 hex digits in the temporary's name, which keeps processes placing
  // the same key file at once from sharing a temporary. It sits in the key file's own folder, so
  // the rename stays within one directory.
  std::uint8_t noise[8];
  KELNO_TRY_VOID(random_fill(noise, sizeof noise));
  const std::string temp = sidecar + ".tmp-" + core::lower_hex(std::span<const std::uint8_t>(noise, sizeof noise));
  const int fd = blob_fs().create_new(temp);
  if (fd < 0) return std::unexpected(kdf_err("create " + temp + ": " + std::strerror(errno)));
  // errno is passed in as a value because the close and the removal below may change it. `open` is
  // false once close has been called, even if that close failed, so that the descriptor is not
  // closed twice.
  auto fail = [&](std::string_view what, int error, bool open) -> Result<bool> {
    if (open) (void)blob_fs().close(fd);
    (void)blob_fs().remove_file(temp);
    return std::unexpected(kdf_err(std::string(what) + " " + temp + ": " + std::strerror(error)));
  };
  if (!write_all(fd, line)) return fail("write", errno, true);
  if (blob_fs().sync(fd) != 0) return fail("sync", errno, true);
  if (blob_fs().close(fd) != 0) return fail("close", errno, false);
  // EEXIST means another process placed its key file first. That file wins, this temporary is
  // dropped, and false tells the caller to read the salt from the winner.
  if (blob_fs().rename_new(temp, sidecar) != 0) {
    if (errno != EEXIST) return fail("rename", errno, false);
    (void)blob_fs().remove_file(temp);
    return false;
  }
  // A failure here leaves the renamed key file in place. The caller gets an error and no key, and
  // a later call finds the file and reads it as an existing one.
  if (auto synced = sync_dir(folder_of(sidecar)); !synced) return std::unexpected(kdf_err(synced.error().payload()));
  return true;
}
}  // namespace

KelnoError kdf_err(std::string_view text) { return KelnoError::crypto(std::string(text)); }

// Accepts six tokens, "v1 argon2id salt memory time parallelism", or seven when the last is
// "log-bound". Anything else, including an unknown seventh token, is malformed. `sidecar_path` is
// used only in the error text.
Result<KdfParams> parse_kdf_sidecar(std::string_view text, std::string_view sidecar_path) {
  const auto tokens = split_ws(text);
  const bool marked = tokens.size() == 7 && tokens[6] == "log-bound";
  if ((tokens.size() != 6 && !marked) || tokens[0] != "v1" || tokens[1] != "argon2id")
    return std::unexpected(kdf_err("malformed KDF sidecar: " + std::string(sidecar_path)));
  KELNO_TRY(auto salt, decode_hex(tokens[2]));
  // The salt is 16 bytes, so 32 hex digits. This check must come before the copy below, which
  // would otherwise write past the fixed array for a longer salt.
  if (salt.size() != 16) return std::unexpected(kdf_err("KDF salt has wrong length"));
  KdfParams p;
  p.binds_log_frames = marked;
  std::copy(salt.begin(), salt.end(), p.salt.begin());
  KELNO_TRY(p.memory_kib, parse_u32(tokens[3]));
  KELNO_TRY(p.time_cost, parse_u32(tokens[4]));
  KELNO_TRY(p.parallelism, parse_u32(tokens[5]));
  // Bounds what a key file can make the derivation spend: at most 1048576 KiB, which is 1 GiB, and
  // 16 passes. The tie between memory and parallelism is checked later, in derive_passphrase_key.
  if (p.memory_kib < 8 || p.memory_kib > 1048576 || p.time_cost < 1 || p.time_cost > 16 ||
      p.parallelism < 1 || p.parallelism > 16)
    return std::unexpected(kdf_err("KDF parameters out of range"));
  return p;
}

// Lists what falls below the defaults, or gives none. With 8192 KiB and one pass it returns "a
// memory cost of 8192 KiB (the default is 19456), 1 pass (the default is 2)". Parallelism is not
// judged.
std::optional<std::string> kdf_weakness(const KdfParams& p) {
  std::string why;
  auto add = [&](const std::string& part) { why += (why.empty() ? "" : ", ") + part; };
  if (std::all_of(p.salt.begin(), p.salt.end(), [](std::uint8_t b) { return b == 0; })) add("an all-zero salt");
  if (p.memory_kib < kDefaultMemoryKib)
    add("a memory cost of " + std::to_string(p.memory_kib) + " KiB (the default is " +
        std::to_string(kDefaultMemoryKib) + ")");
  if (p.time_cost < kDefaultTimeCost)
    add(std::to_string(p.time_cost) + " pass" + (p.time_cost == 1 ? "" : "es") + " (the default is " +
        std::to_string(kDefaultTimeCost) + ")");
  if (why.empty()) return std::nullopt;
  return why;
}

// Reports facts and no errors: a missing, unreadable or malformed key file gives the default
// facts. The same problems surface as errors when derive_key_for reads the file.
KeyFileFacts key_file_facts(std::string_view memory_path) {
  KeyFileFacts facts;
  const std::string sidecar = std::string(memory_path) + ".kdf";
  std::string text;
  std::string error;
  if (read_text_file(sidecar, text, error) != ReadOutcome::Ok) return facts;
  auto params = parse_kdf_sidecar(text, sidecar);
  if (!params) return facts;
  facts.binds_log_frames = params->binds_log_frames;
  if (auto weakness = kdf_weakness(*params))
    facts.weak_note = "the key file " + sidecar + " derives the page key with weaker costs than the engine writes (" +
                      *weakness + "): a stolen copy of the memory is that much cheaper to guess the passphrase "
                      "of. Bundle the memory and restore it into a new sealed memory to get a key file of the "
                      "default costs";
  return facts;
}

// The field order must match the token positions in parse_kdf_sidecar. The default costs give "v1
// argon2id", the salt in hex, then "19456 2 1 log-bound" and a newline.
std::string format_kdf_sidecar(const KdfParams& p) {
  return "v1 argon2id " + core::lower_hex(std::span<const std::uint8_t>(p.salt)) + " " + std::to_string(p.memory_kib) + " " +
         std::to_string(p.time_cost) + " " + std::to_string(p.parallelism) + (p.binds_log_frames ? " log-bound" : "") +
         "\n";
}

Result<SecretKey> derive_passphrase_key(std::string_view passphrase, const KdfParams& p) {
  // Argon2 needs 8 KiB for each lane, so 8 KiB with two lanes fails here, since 8 is less than 16,
  // although the parser accepts it. The 64-bit factor keeps the product from wrapping.
  if (p.memory_kib < 8 || p.memory_kib < 8ull * p.parallelism)
    return std::unexpected(kdf_err("memory cost is too small"));
  if (p.parallelism < 1) return std::unexpected(kdf_err("not enough threads"));
  if (p.parallelism >= (1u << 24)) return std::unexpected(kdf_err("too many threads"));
  if (p.time_cost < 1) return std::unexpected(kdf_err("time cost is too small"));
  SecretKey key;
  // The salt, the costs and the passphrase bytes all shape the key, so a change to any of them
  // gives a different one. The log-bound mark does not enter the hash.
  const int rc = argon2id_hash_raw(p.time_cost, p.memory_kib, p.parallelism, passphrase.data(), passphrase.size(),
                                   p.salt.data(), p.salt.size(), key.mutable_bytes().data(), SecretKey::kSize);
  if (rc != ARGON2_OK) {
    key.wipe();
    return std::unexpected(kdf_err(argon2_error_message(rc)));
  }
  return key;
}

// No salt is set, so the result depends on `ikm` and `info` alone. Distinct `info` strings give
// separate keys from one input key, and changing a string already in use changes its key.
Result<SecretKey> hkdf_sha256(const SecretKey& ikm, std::string_view info) {
  SecretKey out;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // Carries the buffer's capacity into EVP_PKEY_derive and the number of bytes written out of it,
  // which is why it is compared again afterwards.
  std::size_t len = SecretKey::kSize;
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.bytes().data(), SecretKey::kSize) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                              static_cast<int>(info.size())) == 1 &&
                  EVP_PKEY_derive(ctx, out.mutable_bytes().data(), &len) == 1 && len == SecretKey::kSize;
  // Reached on success and failure alike, and accepts the null left when the context could not be
  // made.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    out.wipe();
    return std::unexpected(kdf_err("key derivation failed"));
  }
  return out;
}

Result<SecretKey> Kelno::derive_key_for(std::string_view path, std::string_view passphrase) {
  // Trimming serves only the emptiness test. The passphrase is hashed untrimmed at the end, so "a"
  // and "a " give different keys.
  std::string_view trimmed = passphrase;
  while (!trimmed.empty() && is_ws(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && is_ws(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::unexpected(kdf_err("passphrase must not be empty or whitespace-only"));

  const std::string memory(path);
  const std::string sidecar = memory + ".kdf";
  std::string text;
  std::string error;
  KdfParams params;
  switch (read_text_file(sidecar, text, error)) {
    case ReadOutcome::Ok: {
      KELNO_TRY(params, parse_kdf_sidecar(text, sidecar));
      // A key file that was there before the memory (planted, or left from
      // another) seals nothing new under costs weaker than the engine's own;
      // an existing memory keeps its key file and is warned at open.
      struct stat st {};
      // An empty memory file counts as none, since it holds no sealed pages that a key would have
      // to match.
      const bool memory_exists = ::stat(memory.c_str(), &st) == 0 && st.st_size > 0;
      if (auto weakness = kdf_weakness(params); weakness && !memory_exists)
        return std::unexpected(kdf_err("the key file " + sidecar + " has weaker costs than the engine writes (" +
                                       *weakness + "), and no memory is sealed under it yet: a new memory is "
                                       "not sealed with it. Remove it and open again to get a fresh key file"));
      break;
    }
    case ReadOutcome::Failed:
      return std::unexpected(kdf_err(error));
    case ReadOutcome::Missing: {
      // A fresh salt would give a new key that can never read the pages
      // already sealed; refuse rather than replace the lost key file.
      struct stat st {};
      if (::stat(memory.c_str(), &st) == 0 && st.st_size > 0) {
        return std::unexpected(kdf_err("key file missing: " + sidecar + " does not exist beside the existing memory file " +
                                       memory + ", which cannot be decrypted without it \xE2\x80\x94 restore the key file"));
      }
      // Reached only with no key file and no memory content, so no existing page depends on an
      // earlier salt.
      KELNO_TRY_VOID(random_fill(params.salt.data(), params.salt.size()));
      params.memory_kib = kDefaultMemoryKib;
      params.time_cost = kDefaultTimeCost;
      params.parallelism = kDefaultParallelism;
      params.binds_log_frames = true;
      const std::string line = format_kdf_sidecar(params);
      KELNO_TRY(const bool placed, place_key_file(sidecar, line));
      // The salt drawn above is then worthless: a key made from it would not match the file on
      // disk. `params` is replaced from the file that won.
      if (!placed) {
        // Another process placed it first: use its salt.
        if (read_text_file(sidecar, text, error) != ReadOutcome::Ok) return std::unexpected(kdf_err(error));
        KELNO_TRY(params, parse_kdf_sidecar(text, sidecar));
      }
      break;
    }
  }
  return derive_passphrase_key(passphrase, params);
}

}  // namespace kelno::store
