#include "store/edges/bundle_heads.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "store/recall/grain_lookup.hpp"
#include "store/shared_schema_db.hpp"
#include "store/write/row_batch.hpp"

namespace kelno::store {
namespace {

using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    const auto [ns, s, p] = k;
    std::size_t h = std::hash<std::int64_t>{}(ns);
    h = h * 1000003u ^ std::hash<std::int64_t>{}(s);
    return h * 1000003u ^ std::hash<std::int64_t>{}(p);
  }
};

// Its own seq is new, so the row adds a head and replaces none.
const MultiInsert& head_insert() {
  static const MultiInsert m("INSERT OR REPLACE INTO heads(ns,s,p,seq,hash,created_at) VALUES ", "(?,?,?,?,?,?)");
  return m;
}

const MultiInsert& latest_upsert() {
  static const MultiInsert m("INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES ", "(?,?,?,?,?,?)");
  return m;
}

// Keys asked at once; statements hold 1, 2, 4, … of them, so that few
// prepared forms exist whatever the batch. (A server is asked all keys in
// one statement of arrays: it would plan such a list anew each time.)
constexpr std::size_t kKeysPerRead = 64;

// The instant and address of the latest entity of each of n keys, where
// its head remains (the read raise_latest makes of one key).
const std::string& held_latest_sql(std::size_t n) {
  static const std::array<std::string, kKeysPerRead + 1> texts = [] {
    std::array<std::string, kKeysPerRead + 1> out;
    std::string text =
        "SELECT e.ns, e.s, e.p, h.created_at, h.hash FROM heads h JOIN entity_latest e "
        "ON e.ns=h.ns AND e.s=h.s AND e.p=h.p AND e.seq=h.seq WHERE ";
    for (std::size_t k = 1; k <= kKeysPerRead; ++k) {
      if (k > 1) text += " OR ";
      const std::size_t at = 3 * (k - 1);
      text += "(e.ns=?" + std::to_string(at + 1) + " AND e.s=?" + std::to_string(at + 2) + " AND e.p=?" +
              std::to_string(at + 3) + ")";
      if (std::has_single_bit(k)) out[k] = text;
    }
    return out;
  }();
  return texts[n];
}

struct Held {
  std::int64_t created_at = 0;
  Bytes hash;
};

// Rows (ns, s, p, created_at, hash) of the keys' latest entities' heads.
Result<std::vector<Row>> latest_heads(Db& db, std::span<const Key> keys) {
  if (SharedSchemaDb* shared = shared_schema(db)) return shared->latest_heads_among(keys);
  std::vector<Row> out;
  while (!keys.empty()) {
    const std::size_t n = std::bit_floor(std::min(keys.size(), kKeysPerRead));
    Params params;
    params.reserve(3 * n);
    for (const auto& [ns, s, p] : keys.first(n)) {
      params.emplace_back(ns);
      params.emplace_back(s);
      params.emplace_back(p);
    }
    keys = keys.subspan(n);
    KELNO_TRY(auto rows, db.query_hot(held_latest_sql(n), std::move(params)));
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  }
  return out;
}

Result<std::unordered_map<Key, Held, KeyHash>> held_latest(Db& db, std::span<const Key> keys) {
  KELNO_TRY(auto rows, latest_heads(db, keys));
  std::unordered_map<Key, Held, KeyHash> out;
  for (const Row& row : rows) {
    const Key key{row.integer(0).value_or(0), row.integer(1).value_or(0), row.integer(2).value_or(0)};
    out.insert_or_assign(key, Held{row.integer(3).value_or(0), row.blob(4).value_or(Bytes{})});
  }
  return out;
}

// Whether a grain of this instant and address displaces the key's latest:
// created later, or at the same instant with a bytewise greater address.
bool displaces(std::int64_t created_at, std::span<const std::uint8_t> hash, std::int64_t latest_at,
               std::span<const std::uint8_t> latest_hash) {
  if (created_at != latest_at) return created_at > latest_at;
  return std::lexicographical_compare(latest_hash.begin(), latest_hash.end(), hash.begin(), hash.end());
}

}  // namespace

Result<void> write_imported_heads(Db& db, std::span<const GrainPrep> preps, std::int64_t first_seq,
                                  std::int64_t fresh_terms_from) {
  RowBatch heads(head_insert());
  heads.reserve_rows(preps.size());
  // Each key's newest grain of the batch: applied in order, raise_latest
  // leaves the newest of the key's latest here and the batch's grains.
  std::unordered_map<Key, std::size_t, KeyHash> newest;
  std::vector<Key> keys;  // in order of first appearance
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& g = preps[i];
    if (!(g.s && g.p && g.o)) continue;
    heads.add(g.ns_id, *g.s, *g.p, first_seq + static_cast<std::int64_t>(i), hash_param(g.hash), g.created_at);
    const Key key{g.ns_id, *g.s, *g.p};
    auto [it, first] = newest.try_emplace(key, i);
    if (first) {
      keys.push_back(key);
    } else if (const GrainPrep& best = preps[it->second];
               displaces(g.created_at, g.hash.bytes(), best.created_at, best.hash.bytes())) {
      it->second = i;
    }
  }
  KELNO_TRY_VOID(heads.flush(db));
  std::vector<Key> known;
  for (const Key& key : keys) {
    if (std::get<1>(key) < fresh_terms_from) known.push_back(key);
  }
  KELNO_TRY(auto held, held_latest(db, known));
  RowBatch latest(latest_upsert(), 3);
  for (const Key& key : keys) {
    const std::size_t i = newest.at(key);
    const GrainPrep& g = preps[i];
    if (auto it = held.find(key);
        it != held.end() && !displaces(g.created_at, g.hash.bytes(), it->second.created_at, it->second.hash))
      continue;
    latest.add(g.ns_id, *g.s, *g.p, *g.o, first_seq + static_cast<std::int64_t>(i), hash_param(g.hash));
  }
  return latest.flush(db);
}

}  // namespace kelno::store
