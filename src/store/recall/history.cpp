#include "store/recall/history.hpp"

#include "core/kelno_error.hpp"
#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"
#include "store/recall/term_names.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kVersionRow = "SELECT blob, superseded_by, supersedes FROM grains WHERE hash = ?1";
constexpr std::string_view kSupersedes = "SELECT supersedes FROM grains WHERE hash = ?1";
constexpr std::string_view kSupersededBy = "SELECT superseded_by FROM grains WHERE hash = ?1";
constexpr std::string_view kForkedTriples = "SELECT ns, s, p FROM heads GROUP BY ns, s, p HAVING COUNT(*) > 1";

// The first 32 bytes of a column holding an address; none for a null,
// non-blob or short column (a short link ends a walk quietly).
std::optional<core::Hash> address_column(const Row& row, std::size_t column) {
  auto bytes = row.blob(column);
  if (!bytes || bytes->size() < 32) return std::nullopt;
  auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes));
  if (!hash) return std::nullopt;
  return *hash;
}

}  // namespace

core::Result<std::vector<HistoryEntry>> history(Kelno& store, std::string_view ns, std::string_view subject,
                                                std::string_view relation) {
  KELNO_TRY(auto head, latest(store, ns, subject, relation));
  std::vector<HistoryEntry> out;
  if (!head) return out;
  std::optional<core::Hash> at = head->hash;
  while (at && out.size() <= kMaxHistoryEntries) {
    KELNO_TRY(auto rows, store.db().query(kVersionRow, {hash_param(*at)}));
    if (rows.empty()) break;
    const Row& row = rows.front();
    // A version row without a record adds no entry; the walk goes on.
    if (auto bytes = row.blob(0)) {
      KELNO_TRY(auto grain, decode_stored(std::span<const std::uint8_t>(*bytes), *at));
      out.push_back(HistoryEntry{std::string(grain.get_str("object").value_or("")), *at,
                                 grain.get_i64("created_at").value_or(0), grain.get_f64("confidence").value_or(0.0),
                                 address_column(row, 1)});
    }
    at = address_column(row, 2);
  }
  if (egress_engaged(store) && !out.empty()) {
    std::vector<std::string> objects;
    objects.reserve(out.size());
    for (const HistoryEntry& e : out) objects.push_back(e.object);
    KELNO_TRY_VOID(egress_strings_exit(store, ns, std::nullopt, objects));
    for (std::size_t i = 0; i < out.size(); ++i) out[i].object = std::move(objects[i]);
  }
  return out;
}

core::Result<std::vector<core::Hash>> supersession_chain(Kelno& store, const core::Hash& hash) {
  std::vector<core::Hash> chain{hash};
  for (;;) {
    KELNO_TRY(auto rows, store.db().query_hot(kSupersedes, {hash_param(chain.back())}));
    if (rows.empty()) return chain;
    auto previous = address_column(rows.front(), 0);
    if (!previous) return chain;
    chain.push_back(*previous);
    if (chain.size() > kMaxChainLinks) return std::unexpected(core::KelnoError::supersession_cycle(hash));
  }
}

core::Result<std::map<core::Hash, core::Hash>> supersession_map(Kelno& store, std::span<const core::Hash> hashes) {
  std::map<core::Hash, core::Hash> map;
  if (hashes.empty()) return map;
  Db& db = store.db();
  if (db.prefers_batched_reads()) {
    std::string placeholders;
    Params params;
    params.reserve(hashes.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      placeholders += (i ? ",?" : "?") + std::to_string(i + 1);
      params.push_back(hash_param(hashes[i]));
    }
    KELNO_TRY(auto rows, db.query("SELECT hash, superseded_by FROM grains\nWHERE superseded_by IS NOT NULL AND hash IN (" +
                                      placeholders + ")",
                                  std::move(params)));
    for (const Row& row : rows) {
      auto from = address_column(row, 0);
      auto to = address_column(row, 1);
      if (from && to) map.emplace(*from, *to);
    }
    return map;
  }
  for (const core::Hash& hash : hashes) {
    KELNO_TRY(auto rows, db.query_hot(kSupersededBy, {hash_param(hash)}));
    if (rows.empty()) continue;
    if (auto to = address_column(rows.front(), 0)) map.emplace(hash, *to);
  }
  return map;
}

core::Result<std::vector<ForkGroup>> open_forks(Kelno& store) {
  KELNO_TRY(auto rows, store.db().query(kForkedTriples, {}));
  std::vector<ForkGroup> groups;
  TermNames text_of(store);
  for (const Row& row : rows) {
    auto ns = row.integer(0);
    auto s = row.integer(1);
    auto p = row.integer(2);
    if (!ns || !s || !p) continue;
    KELNO_TRY(auto ns_text, text_of(*ns));
    KELNO_TRY(auto s_text, text_of(*s));
    KELNO_TRY(auto p_text, text_of(*p));
    if (!ns_text || !s_text || !p_text) continue;
    KELNO_TRY(auto found, heads(store, *ns_text, *s_text, *p_text));
    ForkGroup group{std::move(*ns_text), std::move(*s_text), std::move(*p_text), {}};
    group.heads.reserve(found.size());
    for (auto& [hash, created_at] : found) group.heads.push_back(hash);
    groups.push_back(std::move(group));
  }
  if (egress_engaged(store)) {
    for (ForkGroup& group : groups) {
      std::vector<std::string> one{group.subject};
      KELNO_TRY_VOID(egress_strings_exit(store, group.ns, "person", one));
      group.subject = std::move(one.front());
    }
  }
  return groups;
}

}  // namespace kelno::store
