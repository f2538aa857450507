#include "store/write/stored_hashes.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "store/recall/grain_lookup.hpp"
#include "store/shared_schema_db.hpp"

namespace kelno::store {

namespace {

// Statements hold 1, 2, 4, … kMaxAddresses placeholders, so that at most
// nine prepared forms exist whatever the batch sizes.
constexpr std::size_t kMaxAddresses = 256;

// "SELECT hash FROM grains WHERE hash IN (?1,…,?n)" for each power of two n.
const std::string& lookup_sql(std::size_t n) {
  static const std::array<std::string, kMaxAddresses + 1> texts = [] {
    std::array<std::string, kMaxAddresses + 1> out;
    std::string text = "SELECT hash FROM grains WHERE hash IN (";
    for (std::size_t k = 1; k <= kMaxAddresses; ++k) {
      if (k > 1) text += ',';
      text += '?';
      text += std::to_string(k);
      if (std::has_single_bit(k)) out[k] = text + ')';
    }
    return out;
  }();
  return texts[n];
}

Result<std::unordered_set<core::Hash>> stored_by_lists(Db& db, std::span<const core::Hash> hashes) {
  std::unordered_set<core::Hash> found;
  while (!hashes.empty()) {
    const std::size_t n = std::bit_floor(std::min(hashes.size(), kMaxAddresses));
    Params params;
    params.reserve(n);
    for (const core::Hash& h : hashes.first(n)) params.push_back(hash_param(h));
    hashes = hashes.subspan(n);
    KELNO_TRY(auto rows, db.query_hot(lookup_sql(n), std::move(params)));
    for (const Row& row : rows) {
      auto bytes = row.blob(0);
      if (!bytes || bytes->size() != core::Hash::Bytes{}.size()) continue;
      core::Hash::Bytes digest{};
      std::copy(bytes->begin(), bytes->end(), digest.begin());
      found.insert(core::Hash(digest));
    }
  }
  return found;
}

}  // namespace

Result<std::unordered_set<core::Hash>> stored_hashes(Db& db, std::span<const core::Hash> hashes) {
  // A server answers any number of addresses in one statement of one array
  // parameter, which it plans once and probes cheaply; its lists of
  // placeholders cost more to plan than to run. Should that statement fail,
  // the lists run instead, each retried as any read is (a transaction the
  // failure ended reports the first failure).
  SharedSchemaDb* shared = shared_schema(db);
  if (shared == nullptr || hashes.empty()) return stored_by_lists(db, hashes);
  auto found = shared->stored_among(hashes);
  if (found) return found;
  auto listed = stored_by_lists(db, hashes);
  if (!listed) return std::unexpected(std::move(found).error());
  return listed;
}

}  // namespace kelno::store
