#pragma once
// The insert of prepared grains: the grain row, postings and document
// length, forward and reverse triples, latest-entity and head rows, thread,
// run, corpus and provenance rows, the embedding and one op-log row each.
//
// Index tables and the meaning of their columns:
//   grains(seq, hash, ns, gtype, created_at, s, p, o, vf, vt, svf, svt,
//          superseded_by, supersedes, text, blob)   svt NULL while current
//   fts_post(term, seq, ns, tf)   fts_doc(seq, len)  (only with postings)
//   triples(ns, s, p, o, seq, cur)  full triple, subject-only (p, o NULL),
//                                   or link row (s = own address id)
//   osp(ns, o, s, p, seq, cur)      entity triples and every link row
//   entity_latest(ns, s, p, o, seq, hash)   heads(ns, s, p, seq, hash, created_at)
//   thread_idx(ns, session, seq)  run_idx(ns, run, seq)  corpus_idx(seq)
//   run_link_idx(seq, created_at) a run's manifest link (run_link_index.hpp)
//   prov_idx(ns, parent, seq)     embeddings(seq, vec)
//   oplog(op_seq, hlc, op, hash, ns)   op 1 add, 2 supersede, 3 tombstone
// `cur` is 1 while the owning grain is current; every row is written with 1.
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "store/db.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store {

inline constexpr std::int64_t kOpAdd = 1;
inline constexpr std::int64_t kOpSupersede = 2;
inline constexpr std::int64_t kOpTombstone = 3;

// No term id is at or above this one.
inline constexpr std::int64_t kNoFreshTerms = std::numeric_limits<std::int64_t>::max();

// Runs inside the caller's transaction; neither begins nor commits. Grain i
// gets seq first_seq + i, op-log number first_op + i and clock first_hlc + i.
// Rows are written table by table, several per statement, each table in
// grain order (see row_batch.hpp); heads in grain order too, each delete of
// an older head before the insert that replaces it. Term ids at or above
// `fresh_terms_from` must be ones this write creates, named by no stored
// row (DictionaryBatch::fresh_terms_from); the delete of a head whose
// subject is one of them is skipped. The first failing statement's error is
// returned; the caller rolls back.
//
// A replicated grain (bundle import) is written with its own op code and,
// with `own_entity_rows` false, without head and latest-entity rows: the
// importer writes those itself, keeping the key's other heads.
struct InsertOptions {
  std::int64_t op = kOpAdd;
  bool own_entity_rows = true;
};
Result<void> insert_prepped(Db& db, std::span<const GrainPrep> preps, std::int64_t first_seq,
                            std::int64_t first_op, std::int64_t first_hlc,
                            std::int64_t fresh_terms_from = kNoFreshTerms, InsertOptions options = {});
// The same rows for grains the caller is done with: their texts and record
// bytes move into the rows and are left empty.
Result<void> insert_consumed(Db& db, std::span<GrainPrep> preps, std::int64_t first_seq, std::int64_t first_op,
                             std::int64_t first_hlc, std::int64_t fresh_terms_from, InsertOptions options = {});

// The rows insert_consumed writes for a large batch, gathered a slice of
// grains at a time, so that one slice's rows can be gathered (on another
// thread: gathering touches no database) while the slice before is written.
// Slices come in batch order and are written in that order; the namespace
// registry counts go last, once for the whole batch. Each table receives
// the same rows in the same order, heads their deletes too, as one
// insert_consumed of the whole batch.
class SliceRows {
 public:
  struct Impl;
  explicit SliceRows(std::unique_ptr<Impl> impl);
  SliceRows(SliceRows&&) noexcept;
  SliceRows& operator=(SliceRows&&) noexcept;
  ~SliceRows();
  // Inside the caller's transaction; the caller rolls back on failure.
  Result<void> write(Db& db);

 private:
  std::unique_ptr<Impl> impl_;
};

class SlicedInsert {
 public:
  SlicedInsert(std::int64_t first_seq, std::int64_t first_op, std::int64_t first_hlc,
               std::int64_t fresh_terms_from);
  SlicedInsert(const SlicedInsert&) = delete;
  SlicedInsert& operator=(const SlicedInsert&) = delete;
  ~SlicedInsert();
  // The next grains of the batch; their texts and record bytes move into
  // the rows.
  SliceRows gather(std::span<GrainPrep> slice);
  // The registry counts of the whole batch, after its last slice.
  static Result<void> finish(Db& db, std::span<const GrainPrep> preps);

 private:
  struct Heads;
  std::int64_t first_seq_;
  std::int64_t first_op_;
  std::int64_t first_hlc_;
  std::size_t gathered_ = 0;
  std::unique_ptr<Heads> heads_;
};

// The postings of one grain and, when it has any, its document length. The
// text-index rebuild writes them through here as well, so that a rebuilt
// index holds exactly the rows an insert writes.
Result<void> insert_postings(Db& db, std::span<const std::pair<std::int64_t, std::int64_t>> postings,
                             std::int64_t seq, std::int64_t ns, std::int64_t doc_len);
// The forward (triples) and reverse (osp) rows of each link, written current.
Result<void> insert_link_rows(Db& db, std::span<const LinkIds> links, std::int64_t ns, std::int64_t seq);
// The run, run-link, corpus and provenance rows of a grain that has them.
Result<void> insert_lineage_rows(Db& db, const GrainPrep& g, std::int64_t ns, std::int64_t seq);

// (grains with at least one posting, sum of doc_len).
std::pair<std::int64_t, std::int64_t> fts_delta(std::span<const GrainPrep> preps);

// "[0.5,1,-2.25]": each element in the shortest decimal form that reads back
// as the same float, never with an exponent.
std::string vec_to_json(std::span<const float> v);

}  // namespace kelno::store
