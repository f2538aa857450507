#pragma once
// The row deletions shared by forgetting one grain and erasing a selection;
// each runs inside the caller's open transaction.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "store/db.hpp"

namespace kelno::store {

// Every index row of the grain, then its grain row, in a fixed table order:
// triples, osp, embeddings, thread_idx, prov_idx, run_idx, corpus_idx,
// fts_post, fts_doc, run_link_idx (on a memory that keeps them,
// Kelno::keeps_run_links), grains.
Result<void> delete_grain_rows(Db& db, std::int64_t seq, bool run_links);
// The same statements, added to `out` to go together (Db::execute_hot_all).
void queue_grain_row_deletes(std::vector<HotStatement>& out, std::int64_t seq, bool run_links);

// The op-3 row that keeps an erased grain's address and namespace id (NULL
// when unknown) in the op log.
Result<void> append_tombstone(Db& db, std::int64_t op_seq, std::int64_t hlc, const core::Hash& hash,
                              std::optional<std::int64_t> ns);
void queue_tombstone(std::vector<HotStatement>& out, std::int64_t op_seq, std::int64_t hlc, const core::Hash& hash,
                     std::optional<std::int64_t> ns);

}  // namespace kelno::store
