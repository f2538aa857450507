#include "store/write/rebuild_text.hpp"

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
    "text indexing is off for this file \xE2\x80\x94 reopen it with text indexing on (open_with index_text, "
    "index_text=True from Python, indexText from Node, --index-text true on the CLI) before rebuilding the FTS "
    "index";

// The projected text of a stored blob; none when the grain has none.
Result<std::optional<std::string>> blob_text(const Bytes& blob) {
  KELNO_TRY(auto grain, core::deserialize_blob(std::span<const std::uint8_t>(blob)));
  return projected_text(grain);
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
  KELNO_TRY_VOID(db.reserve_write(0, 0, 0, static_cast<std::int64_t>(static_cast<std::uint64_t>(now_ms()) << 16), 0));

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

  KELNO_TRY(auto texts, db.query("SELECT seq, ns, text FROM grains WHERE text IS NOT NULL", {}));
  std::vector<std::pair<std::int64_t, std::int64_t>> postings;
  for (const Row& row : texts) {
    auto text = row.text(2);
    if (!text) continue;
    const std::int64_t seq = row.integer(0).value_or(0);
    const std::int64_t ns = row.integer(1).value_or(0);
    TokenFreqs freqs = token_freqs(*text);
    if (freqs.entries.empty()) continue;
    postings.clear();
    for (const auto& [token, count] : freqs.entries) {
      KELNO_TRY(auto id, fts_term_lookup(store, token));
      if (id) postings.emplace_back(*id, count);
    }
    if (postings.empty()) continue;
    KELNO_TRY_VOID(insert_postings(db, postings, seq, ns, freqs.total));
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

}  // namespace kelno::store
