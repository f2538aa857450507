#include "store/write/rebuild_text.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/record/grain_reader.hpp"
#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/recall/text_search.hpp"
#include "store/text/tokenizer.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/grain_prep.hpp"
#include "store/write/index_view.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kIndexTextOff =
    "text indexing is off for this file \xE2\x80\x94 reopen it with text indexing on (index_text=True) before "
    "rebuilding the FTS index";

// The projected text of a stored blob; none when the grain has none.
Result<std::optional<std::string>> blob_text(const Bytes& blob) {
  KELNO_TRY(auto grain, core::deserialize_blob(std::span<const std::uint8_t>(blob)));
  return projected_text(grain);
}

using Postings = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Posts one document's tokens, their ids interned before the transaction
// (`postings` is the caller's scratch); false, posting nothing, when none
// of them has an id.
Result<bool> post_document(Kelno& store, const TokenFreqs& freqs, std::int64_t seq, std::int64_t ns,
                           Postings& postings) {
  postings.clear();
  for (const auto& [token, count] : freqs.entries) {
    KELNO_TRY(auto id, fts_term_lookup(store, token));
    if (id) postings.emplace_back(*id, count);
  }
  if (postings.empty()) return false;
  KELNO_TRY_VOID(insert_postings(store.db(), postings, seq, ns, freqs.total));
  return true;
}

struct Rewritten {
  std::int64_t backfilled = 0;
  std::int64_t docs = 0;
  std::int64_t total_len = 0;
};

// Everything between begin and commit.
Result<Rewritten> rewrite(Kelno& store) {
  Db& db = store.db();
  Rewritten out;
  KELNO_TRY_VOID(db.reserve_write(0, 0, 0, hlc_now(), 0));

  KELNO_TRY(auto missing, db.query("SELECT seq, blob FROM grains WHERE text IS NULL", {}));
  std::vector<std::pair<std::int64_t, std::string>> fill;
  for (const Row& row : missing) {
    auto blob = row.blob(1);
    if (!blob) continue;
    KELNO_TRY(auto text, blob_text(*blob));
    if (text) fill.emplace_back(row.integer(0).value_or(0), std::move(*text));
  }
  for (auto& [seq, text] : fill) {
    KELNO_TRY_VOID(db.execute("UPDATE grains SET text = ?1 WHERE seq = ?2", {SqlValue{std::move(text)}, seq}));
  }
  out.backfilled = static_cast<std::int64_t>(fill.size());

  KELNO_TRY_VOID(db.execute("DELETE FROM fts_post", {}));
  KELNO_TRY_VOID(db.execute("DELETE FROM fts_doc", {}));
  // Every row is indexed at this commit, those a load left short included.
  KELNO_TRY_VOID(db.execute("DELETE FROM meta WHERE k = ?1", {SqlValue{std::string(kTextUnindexedKey)}}));

  KELNO_TRY(auto texts, db.query("SELECT seq, ns, text FROM grains WHERE text IS NOT NULL", {}));
  Postings postings;
  for (const Row& row : texts) {
    auto text = row.text(2);
    if (!text) continue;
    const std::int64_t seq = row.integer(0).value_or(0);
    const std::int64_t ns = row.integer(1).value_or(0);
    const TokenFreqs freqs = token_freqs(*text);
    KELNO_TRY(bool posted, post_document(store, freqs, seq, ns, postings));
    if (!posted) continue;
    ++out.docs;
    out.total_len += freqs.total;
  }
  return out;
}

}  // namespace

Result<std::int64_t> rebuild_text_index(Kelno& store) {
  KELNO_TRY_VOID(store.check_writable("reindex the text index"));
  if (!store.index_text()) return std::unexpected(KelnoError::validation(std::string(kIndexTextOff)));
  Db& db = store.db();

  // Intern every term the rebuild will post before the transaction, so that
  // the transaction only looks ids up. New vocabulary rows are stored by the
  // rebuild's own transaction (or on their own when it fails).
  DictionaryBatch dict(store);
  KELNO_TRY(auto rows, db.query("SELECT text, blob FROM grains", {}));
  for (const Row& row : rows) {
    std::optional<std::string> text;
    if (auto column = row.text(0)) {
      text.emplace(*column);
    } else if (auto blob = row.blob(1)) {
      KELNO_TRY(text, blob_text(*blob));
    }
    if (!text) continue;
    for (const auto& entry : token_freqs(*text).entries) {
      KELNO_TRY_VOID(fts_term_id(store, entry.first));
    }
  }
  store.text_index_deferred() = false;
  store.text_unindexed_from().reset();

  KELNO_TRY_VOID(db.begin());
  if (auto w = dict.write(); !w) return std::unexpected(rollback_with(db, std::move(w).error()));
  auto rewritten = rewrite(store);
  if (!rewritten) return std::unexpected(rollback_with(db, std::move(rewritten.error())));
  KELNO_TRY_VOID(db.commit());
  dict.committed();
  store.counters().doc_count = rewritten->docs;
  store.counters().total_doc_len = rewritten->total_len;
  return rewritten->backfilled;
}

namespace {

constexpr std::int64_t kIndexChunk = 1024;

struct PendingDoc {
  std::int64_t seq = 0;
  std::int64_t ns = 0;
  std::string text;
  bool backfill = false;
  TokenFreqs freqs;
};

// The next rows without postings from `from` on, at most one chunk.
Result<std::vector<PendingDoc>> pending_docs(Db& db, std::int64_t from) {
  KELNO_TRY(auto rows, db.query("SELECT seq, ns, text, CASE WHEN text IS NULL THEN blob END FROM grains g "
                                "WHERE seq >= ?1 AND NOT EXISTS (SELECT 1 FROM fts_doc d WHERE d.seq = g.seq) "
                                "ORDER BY seq LIMIT ?2",
                                {from, kIndexChunk}));
  std::vector<PendingDoc> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    PendingDoc doc;
    doc.seq = row.integer(0).value_or(0);
    doc.ns = row.integer(1).value_or(0);
    if (auto text = row.text(2)) {
      doc.text = std::string(*text);
    } else if (auto blob = row.blob(3)) {
      KELNO_TRY(auto projected, blob_text(*blob));
      if (!projected) {
        out.push_back(std::move(doc));  // kept only to move the cursor on
        continue;
      }
      doc.text = std::move(*projected);
      doc.backfill = true;
    }
    doc.freqs = token_freqs(doc.text);
    out.push_back(std::move(doc));
  }
  return out;
}

// One chunk: vocabulary interned before the transaction, then the backfilled
// texts, postings and document rows in one transaction.
Result<TextIndexed> index_chunk(Kelno& store, std::vector<PendingDoc>& docs) {
  Db& db = store.db();
  DictionaryBatch dict(store);
  for (const PendingDoc& doc : docs)
    for (const auto& entry : doc.freqs.entries) KELNO_TRY_VOID(fts_term_id(store, entry.first));
  TextIndexed out;
  std::int64_t total_len = 0;
  auto body = [&]() -> Result<void> {
    KELNO_TRY_VOID(dict.write());
    Postings postings;
    for (PendingDoc& doc : docs) {
      if (doc.backfill) {
        KELNO_TRY_VOID(db.execute("UPDATE grains SET text = ?1 WHERE seq = ?2", {SqlValue{doc.text}, doc.seq}));
        ++out.backfilled;
      }
      KELNO_TRY(bool posted, post_document(store, doc.freqs, doc.seq, doc.ns, postings));
      if (!posted) continue;
      ++out.grains;
      total_len += doc.freqs.total;
    }
    return {};
  };
  KELNO_TRY_VOID(db.begin());
  if (auto done = body(); !done) return std::unexpected(rollback_with(db, std::move(done).error()));
  KELNO_TRY_VOID(db.commit());
  dict.committed();
  store.counters().doc_count += out.grains;
  store.counters().total_doc_len += total_len;
  return out;
}

}  // namespace

Result<std::optional<std::int64_t>> stored_text_unindexed_from(Kelno& store) {
  KELNO_TRY(auto value, store.meta_get(kTextUnindexedKey));
  if (!value) return std::nullopt;
  std::int64_t seq = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seq);
  // A marker that does not read as a seq still says rows were left short:
  // indexing from the first row covers them.
  if (ec != std::errc{} || end != value->data() + value->size()) return std::int64_t{1};
  return seq;
}

Result<void> store_text_unindexed_from(Kelno& store, std::int64_t first_seq) {
  return store.meta_put(kTextUnindexedKey, std::to_string(first_seq));
}

Result<void> clear_text_unindexed_from(Kelno& store) { return store.meta_delete(kTextUnindexedKey); }

Result<std::vector<std::int64_t>> grains_missing_postings(Kelno& store, std::size_t limit) {
  std::vector<std::int64_t> out;
  if (!store.index_text()) return out;
  // Rows without a document row; of those, the ones whose text has tokens
  // (a text of punctuation alone has no postings to miss).
  KELNO_TRY(auto rows, store.db().query("SELECT seq, text, CASE WHEN text IS NULL THEN blob END FROM grains g "
                                        "WHERE NOT EXISTS (SELECT 1 FROM fts_doc d WHERE d.seq = g.seq) ORDER BY seq",
                                        {}));
  for (const Row& row : rows) {
    std::optional<std::string> text;
    if (auto column = row.text(1)) {
      text.emplace(*column);
    } else if (auto blob = row.blob(2)) {
      auto projected = blob_text(*blob);
      if (!projected) continue;  // an undecodable record is verify's own finding
      text = std::move(*projected);
    }
    if (!text || token_freqs(*text).entries.empty()) continue;
    out.push_back(row.integer(0).value_or(0));
    if (out.size() >= limit) break;
  }
  return out;
}

Result<std::int64_t> next_grain_seq(Db& db) {
  KELNO_TRY(auto rows, db.query("SELECT MAX(seq) FROM grains", {}));
  if (rows.empty()) return 1;
  return rows.front().integer(0).value_or(0) + 1;
}

Result<TextIndexed> index_text_from(Kelno& store, std::int64_t first_seq, TextIndexed* indexed) {
  KELNO_TRY_VOID(store.check_writable("reindex the text index"));
  if (!store.index_text()) return std::unexpected(KelnoError::validation(std::string(kIndexTextOff)));
  TextIndexed local;
  TextIndexed& total = indexed != nullptr ? *indexed : local;
  total = {};
  for (std::int64_t from = first_seq;;) {
    KELNO_TRY(auto docs, pending_docs(store.db(), from));
    if (docs.empty()) break;
    from = docs.back().seq + 1;
    KELNO_TRY(auto chunk, index_chunk(store, docs));
    total.grains += chunk.grains;
    total.backfilled += chunk.backfilled;
    if (static_cast<std::int64_t>(docs.size()) < kIndexChunk) break;
  }
  store.text_index_deferred() = false;
  return total;
}

}  // namespace kelno::store
