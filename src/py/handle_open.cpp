/*
 * Checks the constructor's arguments without a store, then opens the memory on PostgreSQL or in a
 * file. check_open_arguments turns the raw words into a CheckedOpen, which open_memory takes along
 * with the same OpenArguments, so the checks must have succeeded first. Failures come back as
 * values that end the open at the first one. The split lets the caller check under the interpreter
 * lock and open without it.
 */
#include "py/handle_open.hpp"

#include <array>
#include <cstdint>
#include <mutex>

#include "core/json/json.hpp"
#include "py/err.hpp"
#include "store/log_frames.hpp"
#include "store/open.hpp"
#include "store/pg/url.hpp"
#include "store/telemetry.hpp"
#include "store/write/rebuild_links.hpp"

namespace kelno::py {

// The header only declares this type, so callers carry it in a shared_ptr, whose deleter is fixed
// where make_shared runs; a unique_ptr could not destroy the incomplete type elsewhere.
struct CheckedOpen {
  store::TelemetryMode telemetry = store::TelemetryMode::Aggregate;
  std::optional<store::SecretKey> anon_key;
};

namespace {

constexpr std::string_view kReadOnlyIndexText =
    "read_only=True cannot be combined with an explicit index_text: index_text always re-stamps the file's "
    "declaration, and a read-only open never writes. Drop index_text (a read-only open honors whatever the "
    "file already declares) or drop read_only";

bool is_path_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, which must outlive it; text made only of blanks gives an
// empty view.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_path_blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_path_blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PyResult<std::unique_ptr<store::Kelno>> store_result(core::Result<std::unique_ptr<store::Kelno>> opened) {
  if (!opened) return std::unexpected(err(opened.error()));
  return std::move(*opened);
}

}  // namespace

// Length is checked after trimming, so a trailing newline is harmless, and before the loop, so
// every index up to 63 exists.
PyResult<std::array<std::uint8_t, 32>> parse_anon_key(std::string_view text) {
  const std::string_view key = trim_blanks(text);
  if (key.size() != 64) {
    return std::unexpected(err_message("anon_key must be 64 hex characters (a 32-byte key); got " +
                                       std::to_string(key.size()) + " characters"));
  }
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Two digits make one byte: "a3" gives 10 and 3, and 10 << 4 | 3 is 163. The error counts
    // bytes, not characters, so a bad digit at character 11 is reported at byte 5.
    const int high = hex_digit(key[2 * i]);
    const int low = hex_digit(key[2 * i + 1]);
    if (high < 0 || low < 0) {
      std::string quoted;
      core::append_json_string(quoted, key.substr(2 * i, 2));
      return std::unexpected(err_message("anon_key is not hex: " + quoted + " at byte " + std::to_string(i)));
    }
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

PyResult<std::shared_ptr<CheckedOpen>> check_open_arguments(const OpenArguments& args) {
  auto checked = std::make_shared<CheckedOpen>();
  // Tests whether index_text was given, not its value: index_text=False is refused with read_only
  // too.
  if (args.read_only && args.index_text.has_value()) {
    return std::unexpected(err_message(std::string(kReadOnlyIndexText)));
  }
  if (args.telemetry.has_value()) {
    auto mode = store::parse_telemetry_mode(*args.telemetry);
    if (!mode) {
      return std::unexpected(err_message("unknown telemetry mode '" + *args.telemetry + "' (off|aggregate|full)"));
    }
    checked->telemetry = *mode;
  } else {
    // A read-only open defaults to no telemetry, but a word given explicitly wins above, even for
    // a read-only open.
    checked->telemetry = args.read_only ? store::TelemetryMode::Off : store::TelemetryMode::Aggregate;
  }
  if (args.anon_key.has_value()) {
    auto bytes = parse_anon_key(*args.anon_key);
    if (!bytes) return std::unexpected(bytes.error());
    checked->anon_key.emplace(*bytes);
    // The SecretKey now holds the key, so the plain array is cleared before it goes out of scope.
    store::wipe_bytes(bytes->data(), bytes->size());
  }
  return checked;
}

PyResult<std::unique_ptr<store::Kelno>> open_memory(const OpenArguments& args, const CheckedOpen& checked) {
  // The open's one-time heals run the write path's rebuilds.
  static std::once_flag rebuilders_installed;
  // Must precede both kinds of open; call_once keeps concurrent opens, which run without the
  // interpreter lock, from installing twice.
  std::call_once(rebuilders_installed, [] { store::install_write_path_rebuilders(); });

  if (store::pg::is_postgres_url(args.path)) {
    if (args.passphrase.has_value()) {
      return std::unexpected(err(core::KelnoError::validation(
          "passphrase applies to file-backed memories (page cipher + .kdf sidecar); on the postgres backend "
          "use TDE/pgcrypto at the deployment layer")));
    }
    auto split = store::pg::split_schema_url(args.path);
    if (!split) return std::unexpected(err(split.error()));
    std::optional<store::KelnoOptions> options;
    // Options are built only when a setting departs from the defaults. Telemetry alone does not
    // count, since the mode is also passed as an argument of its own.
    if (args.index_text || checked.anon_key || args.read_only) {
      options.emplace();
      if (args.index_text) options->index_text = *args.index_text;
      options->anon_key = checked.anon_key;
      options->read_only = args.read_only;
      options->telemetry = checked.telemetry;
    }
    return store_result(
        store::open_postgres_internal(split->first, split->second, std::move(options), checked.telemetry));
  }

  std::optional<store::SecretKey> page_key;
  if (args.passphrase.has_value()) {
    // Before a key file is made for what looks like a new memory.
    if (auto orphan = store::refuse_log_without_file(args.path); !orphan) return std::unexpected(err(orphan.error()));
    // Also ahead of the key derivation: a read-only open of a missing memory must fail before
    // anything is created beside its path.
    if (args.read_only) {
      if (auto exists = store::read_only_requires_existing(args.path, true); !exists) {
        return std::unexpected(err(exists.error()));
      }
    }
    auto derived = store::Kelno::derive_key_for(args.path, *args.passphrase);
    if (!derived) return std::unexpected(err(derived.error()));
    page_key = std::move(*derived);
  }

  // With nothing but a path, or a path and a telemetry word, this is true and the open gets an
  // empty optional; a passphrase makes it false through page_key.
  const bool defaults = !page_key && !args.index_text && !checked.anon_key && !args.read_only;
  std::optional<store::KelnoOptions> options;
  if (!defaults) {
    options.emplace();
    if (args.index_text) options->index_text = *args.index_text;
    options->anon_key = checked.anon_key;
    options->read_only = args.read_only;
    options->encryption_key = page_key;
    options->telemetry = checked.telemetry;
  }
  auto opened = store_result(store::open_internal(args.path, std::move(options), checked.telemetry));
  // The options took their own copy of the key, so the local one is wiped once the open is over,
  // whether it succeeded or failed.
  if (page_key) page_key->wipe();
  return opened;
}

}  // namespace kelno::py
