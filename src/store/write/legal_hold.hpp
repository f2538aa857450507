#pragma once
// Legal holds and retention floors: declarations in `meta` rows that travel
// with the memory and bind every handle that opens it.
//
//   "hold:<ns>"             {"because": text, "placed_by": text, "at_ms": int}
//   "retention_floor:<ns>"  {"min_days": number, "because": text}
//
// The namespace is the key suffix (no escaping, no case folding), compared
// in NFC as grains' namespaces are stored: a key and a namespace argument
// spelled in another Unicode form name the same namespace. The row's
// existence is what holds a namespace. Readers are lenient about the
// members (a missing or mistyped one reads empty or 0) but refuse a value
// that is not JSON at all: every check fails closed.
//
// A hold refuses forgetting, identity erasure and age sweeps of its
// namespace; the first two may be overridden (HoldOverride), sweeps never. A
// floor refuses age sweeps whose cutoff is younger than it. Nothing here
// writes a row and nothing is cached: every check reads afresh.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

struct HoldRecord {
  std::string ns;
  std::string because;
  std::string placed_by;
  std::int64_t at_ms = 0;

  // `at_ms` only from an integer that fits signed 64 bits; a value that is
  // not an object reads all empty. Never fails.
  static HoldRecord from_json(std::string ns, const nlohmann::json& value);
};

// An explicit request to destroy in a held namespace. Both texts are kept as
// given; VAL-E001 when either is empty after trimming.
struct HoldOverride {
  std::string authority;
  std::string because;

  static Result<HoldOverride> make(std::string authority, std::string because);
};

struct RetentionFloor {
  std::string ns;
  double min_days = 0.0;
  std::string because;
};

// The namespace a declaration key's suffix names: its NFC form (a suffix
// that is not UTF-8 stays as it is and names no stored namespace).
std::string key_namespace(std::string_view suffix);

// Through the backend, so that it sees what an open transaction sees.
Result<std::optional<HoldRecord>> hold_for_ns_on(Db& db, std::string_view ns);
// No hold: none. A hold and an override: the hold (the caller records the
// override). A hold alone: STO-E009.
Result<std::optional<HoldRecord>> guard_hold(Db& db, std::string_view ns, const std::optional<HoldOverride>& override_);

// Sorted by namespace bytes.
Result<std::vector<HoldRecord>> hold_records(Kelno& store);
Result<std::vector<RetentionFloor>> retention_floors(Kelno& store);

// Holds first (the namespace's, or any for a global sweep), then every
// applicable floor; the first violation is the error.
Result<void> check_age_destruction_allowed(Kelno& store, const std::optional<std::string>& ns,
                                           std::int64_t cutoff_ms);

}  // namespace kelno::store
