/*
 * Writes a batch of caller-supplied vectors to the embeddings table. set_grain_embeddings checks
 * widths, maps addresses to grain seqs, folds repeated grains into one entry and then replaces the
 * rows chunk by chunk inside one transaction. The lookup runs before that transaction, so
 * write_chunk checks again which grains still exist. The two width helpers rest on the store's
 * declared width, which the first successful batch sets if there was none.
 */
#include "store/vector/grain_embeddings.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "store/kelno.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {
namespace {

// Limits the items per statement: a lookup binds at most 200 parameters and an insert, with two
// per row, at most 400.
constexpr std::size_t kChunk = 200;

// For n = 3 this gives "?1, ?2, ?3". Numbers start at 1 and follow the order in which the caller
// pushes its parameters.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(i + 1);
  }
  return out;
}

struct WriteEntry {
  std::int64_t seq;
  std::string vector_text;
};

// Address -> seq for every item whose grain is stored.
Result<std::unordered_map<core::Hash, std::int64_t>> resolve(Db& db, std::span<const EmbeddingItem> items) {
  // An address without a stored grain simply gets no entry; the caller turns that gap into
  // not_found.
  std::unordered_map<core::Hash, std::int64_t> seqs;
  for (std::size_t at = 0; at < items.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, items.size() - at);
    Params params;
    params.reserve(n);
    for (std::size_t i = 0; i < n; ++i) params.push_back(pb(items[at + i].hash.bytes()));
    KELNO_TRY(auto rows, db.query("SELECT seq, hash FROM grains WHERE hash IN (" + placeholders(n) + ")",
                                  std::move(params)));
    for (const Row& row : rows) {
      auto seq = row.integer(0);
      auto bytes = row.blob(1);
      // A row that cannot be read is skipped, which makes its address look absent to the caller.
      if (!seq || !bytes) continue;
      auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes));
      if (hash) seqs.emplace(*hash, *seq);
    }
  }
  return seqs;
}

// Returns the number of entries written, which can be less than the chunk when grains have gone
// since resolve ran. Each seq must occur once in the chunk, because the insert adds one row per
// entry; the caller's folding of duplicates ensures that.
Result<std::uint64_t> write_chunk(Db& db, std::span<const WriteEntry> chunk) {
  std::vector<std::int64_t> seqs;
  seqs.reserve(chunk.size());
  for (const WriteEntry& e : chunk) seqs.push_back(e.seq);
  KELNO_TRY(auto rows, db.query("SELECT seq FROM grains WHERE seq IN (" + seq_csv(seqs) + ")" +
                                    std::string(db.for_update()),
                                {}));
  std::vector<std::int64_t> alive;
  for (const Row& row : rows) {
    if (auto seq = row.integer(0)) alive.push_back(*seq);
  }
  // binary_search needs sorted input, and the SELECT asks for no order.
  std::sort(alive.begin(), alive.end());
  std::vector<const WriteEntry*> kept;
  for (const WriteEntry& e : chunk) {
    if (std::binary_search(alive.begin(), alive.end(), e.seq)) kept.push_back(&e);
  }
  // Without this return the statements below would be built with an empty IN list and no VALUES
  // rows.
  if (kept.empty()) return 0;
  std::vector<std::int64_t> kept_seqs;
  for (const WriteEntry* e : kept) kept_seqs.push_back(e->seq);
  // Deleting first lets one insert serve both new and replaced vectors. Both statements run in the
  // caller's transaction, so a failed insert does not cost the old vectors.
  KELNO_TRY_VOID(db.execute("DELETE FROM embeddings WHERE seq IN (" + seq_csv(kept_seqs) + ")", {}));
  std::string sql = "INSERT INTO embeddings(seq, vec) VALUES ";
  Params params;
  params.reserve(kept.size() * 2);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) sql += ", ";
    // Entry i uses parameters 2i + 1 and 2i + 2, so the second entry binds ?3 and ?4. The two
    // pushes below must keep this order.
    sql += "(?" + std::to_string(2 * i + 1) + ", vector32(?" + std::to_string(2 * i + 2) + "))";
    params.emplace_back(kept[i]->seq);
    params.emplace_back(kept[i]->vector_text);
  }
  KELNO_TRY_VOID(db.execute(sql, std::move(params)));
  return kept.size();
}

}  // namespace

Result<void> check_declared_width(Kelno& store, std::size_t width) {
  // A store without a declaration accepts every width here.
  const auto& declared = store.declared_embedding();
  if (declared && declared->dim != width) {
    return std::unexpected(KelnoError::validation(
        "embedding dimension mismatch: file declares " + declared->model + "@" + std::to_string(declared->dim) +
        ", caller supplied a " + std::to_string(width) + "-dimensional vector"));
  }
  return {};
}

std::string declared_width_filter(Kelno& store, std::string_view column) {
  const auto& declared = store.declared_embedding();
  if (!declared || store.db().typed_vector_column()) return {};
  // The text opens with AND, so it has to follow an existing condition. For column e.vec and a
  // declared width of 384 it is " AND vector_dims(e.vec) = 384".
  return " AND vector_dims(" + std::string(column) + ") = " + std::to_string(declared->dim);
}

Result<std::uint64_t> set_grain_embeddings(Kelno& store, std::span<const EmbeddingItem> items) {
  KELNO_TRY_VOID(store.check_writable("write embeddings"));
  if (items.empty()) return 0;
  // The first item sets the width that the rest of the batch must share.
  const std::size_t width = items.front().vector.size();
  if (width == 0) return std::unexpected(KelnoError::validation("embedding vector must be non-empty"));
  KELNO_TRY_VOID(check_declared_width(store, width));
  for (const EmbeddingItem& item : items) {
    if (item.vector.size() != width) {
      return std::unexpected(KelnoError::validation("embedding for " + item.hash.to_hex() + " has " +
                                                    std::to_string(item.vector.size()) + " dimensions; this batch is " +
                                                    std::to_string(width) + "-dimensional"));
    }
  }
  // Guards the narrowing cast to 32 bits in the ensure_embeddings call.
  if (width > UINT32_MAX) return std::unexpected(KelnoError::validation("embedding width out of range"));

  Db& db = store.db();
  KELNO_TRY(const auto seqs, resolve(db, items));
  std::vector<WriteEntry> writes;
  // Maps a seq to its index in writes. A repeated address keeps its first place but takes the last
  // vector: items A, B, A give two entries, with A holding the third item's vector, and the batch
  // counts as two at most.
  std::unordered_map<std::int64_t, std::size_t> position;
  for (const EmbeddingItem& item : items) {
    auto it = seqs.find(item.hash);
    if (it == seqs.end()) return std::unexpected(KelnoError::not_found(item.hash));
    std::string text = vec_to_json(item.vector);
    if (auto at = position.find(it->second); at != position.end()) {
      writes[at->second].vector_text = std::move(text);
    } else {
      position.emplace(it->second, writes.size());
      writes.push_back({it->second, std::move(text)});
    }
  }
  KELNO_TRY_VOID(db.ensure_embeddings(static_cast<std::uint32_t>(width)));

  // Vectors change in place without moving any counter: the held matrix
  // cannot tell, so it goes, whatever the transaction's outcome.
  drop_vector_cache(store);
  // The declaration commits with the first vectors it describes: a crash
  // between the two would leave vectors no width guards.
  const bool declares = !store.declared_embedding();
  KELNO_TRY(const std::uint64_t written, with_txn(db, [&](Db& tx) -> Result<std::uint64_t> {
    std::uint64_t n = 0;
    for (std::size_t at = 0; at < writes.size(); at += kChunk) {
      const std::size_t len = std::min(kChunk, writes.size() - at);
      KELNO_TRY(const std::uint64_t kept, write_chunk(tx, std::span<const WriteEntry>(writes).subspan(at, len)));
      n += kept;
    }
    // If no grain was left to write, nothing is declared, and a later batch may still choose
    // another width.
    if (n > 0 && declares) {
      KELNO_TRY_VOID(store.meta_put("embedding_model", "external"));
      KELNO_TRY_VOID(store.meta_put("embedding_dim", std::to_string(width)));
    }
    return n;
  }));
  // Set only once with_txn has succeeded, since KELNO_TRY returns early on failure. Setting it
  // sooner would leave the store declaring a width whose rows were rolled back.
  if (written > 0 && declares) store.declared_embedding() = DeclaredEmbedding{"external", width};
  return written;
}

Result<void> set_grain_embedding(Kelno& store, const core::Hash& hash, std::span<const float> vector) {
  const EmbeddingItem item{hash, Vector(vector.begin(), vector.end())};
  KELNO_TRY(const std::uint64_t n, set_grain_embeddings(store, std::span<const EmbeddingItem>(&item, 1)));
  // An unknown address has already failed inside the batch call; zero means the grain was found by
  // the lookup but was gone when the transaction checked again.
  if (n == 0) return std::unexpected(KelnoError::not_found(hash));
  return {};
}

}  // namespace kelno::store
