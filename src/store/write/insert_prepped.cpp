#include "store/write/insert_prepped.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "store/kelno.hpp"
#include "store/write/insert_parts.hpp"
#include "store/write/row_batch.hpp"

namespace kelno::store {

namespace {

SqlValue opt_int(const std::optional<std::int64_t>& v) {
  if (v) return SqlValue{*v};
  return SqlValue{nullptr};
}

SqlValue hash_blob(const core::Hash& h) { return pb(std::span<const std::uint8_t>(h.bytes())); }

// One MultiInsert per table. The row forms keep the constants the single-row
// inserts wrote (NULL knowledge-time ends, cur = 1).
//
// Tables with a key a row could collide with are written OR ROLLBACK: a
// failing row ends the whole write, as every caller rolls back on a failed
// insert anyway. A statement that could merely abort itself would make the
// engine keep a statement journal, copying every page the statement touches
// that the transaction has already changed; over a batch of many statements
// that copying costs more than the rows.
const MultiInsert& grain_insert() {
  static const MultiInsert m(
      "INSERT OR ROLLBACK INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,supersedes,text,blob) "
      "VALUES ",
      "(?,?,?,?,?,?,?,?,?,?,?,NULL,NULL,NULL,?,?)");
  return m;
}
const MultiInsert& posting_insert() {
  static const MultiInsert m("INSERT INTO fts_post(term,seq,ns,tf) VALUES ", "(?,?,?,?)");
  return m;
}
const MultiInsert& doc_insert() {
  static const MultiInsert m("INSERT OR REPLACE INTO fts_doc(seq,len) VALUES ", "(?,?)");
  return m;
}
// The lengths of grains whose seqs were just taken apart by a writer that
// shares the memory: no row can hold them yet, so the rows go in plainly
// (by COPY on such a backend) rather than as upserts.
const MultiInsert& fresh_doc_insert() {
  static const MultiInsert m("INSERT OR ROLLBACK INTO fts_doc(seq,len) VALUES ", "(?,?)");
  return m;
}
// Full triples (ns, s, p, o, seq), subject-only rows (p and o bound NULL)
// and link rows.
const MultiInsert& triple_insert() {
  static const MultiInsert m("INSERT INTO triples(ns,s,p,o,seq,cur) VALUES ", "(?,?,?,?,?,1)");
  return m;
}
const MultiInsert& osp_insert() {
  static const MultiInsert m("INSERT INTO osp(ns,o,s,p,seq,cur) VALUES ", "(?,?,?,?,?,1)");
  return m;
}
const MultiInsert& latest_insert() {
  static const MultiInsert m("INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES ", "(?,?,?,?,?,?)");
  return m;
}
const MultiInsert& thread_insert() {
  static const MultiInsert m("INSERT INTO thread_idx(ns,session,seq) VALUES ", "(?,?,?)");
  return m;
}
const MultiInsert& run_insert() {
  static const MultiInsert m("INSERT INTO run_idx(ns,run,seq) VALUES ", "(?,?,?)");
  return m;
}
const MultiInsert& run_link_insert() {
  static const MultiInsert m("INSERT OR ROLLBACK INTO run_link_idx(seq,created_at) VALUES ", "(?,?)");
  return m;
}
const MultiInsert& corpus_insert() {
  static const MultiInsert m("INSERT OR ROLLBACK INTO corpus_idx(seq) VALUES ", "(?)");
  return m;
}
const MultiInsert& prov_insert() {
  static const MultiInsert m("INSERT INTO prov_idx(ns,parent,seq) VALUES ", "(?,?,?)");
  return m;
}
const MultiInsert& embedding_insert() {
  static const MultiInsert m("INSERT OR ROLLBACK INTO embeddings(seq, vec) VALUES ", "(?, vector32(?))");
  return m;
}
const MultiInsert& op_insert() {
  static const MultiInsert m("INSERT OR ROLLBACK INTO oplog(op_seq,hlc,op,hash,ns) VALUES ", "(?,?,?,?,?)");
  return m;
}

// A head row replaces every older head of its key, so a later grain of the
// batch with the same key must see the earlier one's row: deletes and
// inserts run in grain order.
constexpr std::string_view kDeleteHeads = "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3";
const MultiInsert& head_insert() {
  static const MultiInsert m("INSERT OR ROLLBACK INTO heads(ns,s,p,seq,hash,created_at) VALUES ", "(?,?,?,?,?,?)");
  return m;
}

// Head deletes and inserts waiting to be written, in grain order. Inserts
// are gathered and written before the next delete that runs, so the table
// goes through the same changes in the same order, rowids included.
class HeadSteps {
 public:
  void insert(const GrainPrep& g, std::int64_t seq) {
    inserts_.add(g.ns_id, *g.s, *g.p, seq, hash_blob(g.hash), g.created_at);
  }
  void delete_key(const GrainPrep& g) {
    inserts_.take(statements_);
    statements_.push_back({kDeleteHeads, {g.ns_id, *g.s, *g.p}});
  }
  void reserve_rows(std::size_t rows) { inserts_.reserve_rows(rows); }
  // Runs the deletes and inserts gathered so far, in their order. Inserts
  // with no delete among them go as one run where the backend takes runs.
  Result<void> flush(Db& db) {
    if (statements_.empty()) KELNO_TRY_VOID(inserts_.offer(db));
    inserts_.take(statements_);
    std::vector<HotStatement> statements = std::move(statements_);
    statements_.clear();
    return db.execute_hot_all(statements);
  }

 private:
  RowBatch inserts_{head_insert()};
  std::vector<HotStatement> statements_;
};

// The head rows of a batch. The delete of a key is skipped where it cannot
// match: its subject is a term this write created (no stored row names it)
// and no earlier grain of the batch has the key.
class HeadRows {
 public:
  explicit HeadRows(std::int64_t fresh_terms_from) : fresh_terms_from_(fresh_terms_from) {}

  // A grain of the batch with a full triple; grains come in batch order.
  void add(const GrainPrep& g, std::int64_t seq) {
    const bool fresh_subject = *g.s >= fresh_terms_from_;
    const bool first_of_key = fresh_subject && fresh_keys_.emplace(g.ns_id, *g.s, *g.p).second;
    if (!first_of_key) steps_->delete_key(g);
    steps_->insert(g, seq);
  }
  void reserve_rows(std::size_t rows) { steps_->reserve_rows(rows); }
  Result<void> flush(Db& db) { return steps_->flush(db); }
  // The steps gathered so far, to be written later; later grains' steps
  // are gathered anew.
  std::unique_ptr<HeadSteps> take() { return std::exchange(steps_, std::make_unique<HeadSteps>()); }

 private:
  std::int64_t fresh_terms_from_;
  // The keys with a fresh subject met so far.
  std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> fresh_keys_;
  std::unique_ptr<HeadSteps> steps_ = std::make_unique<HeadSteps>();
};

// The index rows of a batch, table by table. Each table receives its rows in
// the order the grains (and, within a grain, its links) come; no insert reads
// another table, so the order across tables does not matter.
struct BatchRows {
  BatchRows() = default;
  explicit BatchRows(RowPart part) : docs(part == RowPart::OwnRows ? fresh_doc_insert() : doc_insert()) {}

  RowBatch grains{grain_insert()};
  IntRowBatch postings{posting_insert()};
  IntRowBatch docs{doc_insert()};
  RowBatch triples{triple_insert()};
  IntRowBatch osp{osp_insert()};
  // Keyed by (ns, s, p).
  RowBatch latest{latest_insert(), 3};
  IntRowBatch threads{thread_insert()};
  RowBatch runs{run_insert()};
  RowBatch run_links{run_link_insert()};
  RowBatch corpus{corpus_insert()};
  RowBatch prov{prov_insert()};
  RowBatch embeddings{embedding_insert()};
  RowBatch ops{op_insert()};

  void add_postings(std::span<const std::pair<std::int64_t, std::int64_t>> list, std::int64_t seq,
                    std::int64_t ns, std::int64_t doc_len) {
    for (const auto& [term, tf] : list) postings.add(term, seq, ns, tf);
    if (!list.empty()) docs.add(seq, doc_len);
  }
  void add_links(std::span<const LinkIds> links, std::int64_t ns, std::int64_t seq) {
    for (const LinkIds& link : links) {
      triples.add(ns, link.own, link.relation, link.target, seq);
      osp.add(ns, link.target, link.own, link.relation, seq);
    }
  }
  void add_lineage(const GrainPrep& g, std::int64_t ns, std::int64_t seq) {
    if (g.run) runs.add(ns, *g.run, seq);
    if (g.run_link) run_links.add(seq, g.created_at);
    if (g.corpus) corpus.add(seq);
    if (g.parent) prov.add(ns, hash_blob(*g.parent), seq);
  }

  // `Prep` is GrainPrep& when the caller is done with the grain: its text and
  // record bytes then move into the row instead of being copied.
  template <class Prep>
  void add(Prep&& g, std::int64_t seq, std::int64_t op_seq, std::int64_t hlc, const InsertOptions& options,
           RowPart part) {
    const std::int64_t ns = g.ns_id;
    const bool shared = part == RowPart::All || part == RowPart::SharedRows;
    const bool own = part == RowPart::All || part == RowPart::OwnRows;
    // Writers that share a memory write their grain rows apart
    // (SharedSchemaDb::insert_new_grains).
    if (part == RowPart::All || part == RowPart::GrainRows) {
      grains.add(seq, hash_blob(g.hash), ns, static_cast<std::int64_t>(g.gtype), g.created_at, opt_int(g.s),
                 opt_int(g.p), opt_int(g.o), opt_int(g.vf), opt_int(g.vt), g.created_at,
                 g.text ? SqlValue{std::forward<Prep>(g).text.value()} : SqlValue{nullptr},
                 SqlValue{std::forward<Prep>(g).blob});
    }
    if (own) add_postings(g.postings, seq, ns, g.doc_len);
    if (g.s && g.p && g.o) {
      if (own) triples.add(ns, *g.s, *g.p, *g.o, seq);
      if (own && g.entity) osp.add(ns, *g.o, *g.s, *g.p, seq);
      if (shared && options.own_entity_rows) {
        latest.add(ns, *g.s, *g.p, *g.o, seq, hash_blob(g.hash));
      }
    }
    if (own) {
      if (g.subject_only) triples.add(ns, *g.subject_only, nullptr, nullptr, seq);
      add_links(g.links, ns, seq);
      if (g.session) threads.add(ns, *g.session, seq);
      add_lineage(g, ns, seq);
      if (g.embedding) embeddings.add(seq, vec_to_json(*g.embedding));
    }
    if (shared) ops.add(op_seq, hlc, options.op, hash_blob(g.hash), ns);
  }

  // Room for the rows every grain of `slice` gives the larger tables.
  void reserve(std::span<const GrainPrep> slice) {
    std::size_t posting_rows = 0;
    for (const GrainPrep& g : slice) posting_rows += g.postings.size();
    postings.reserve_rows(posting_rows);
    docs.reserve_rows(slice.size());
    grains.reserve_rows(slice.size());
    triples.reserve_rows(slice.size());
    latest.reserve_rows(slice.size());
    ops.reserve_rows(slice.size());
  }

  // Tables whose rows the backend takes as runs are written first, the
  // others' statements then all at once.
  Result<void> flush(Db& db) {
    std::vector<HotStatement> statements;
    auto each = [&](auto& batch) -> Result<void> {
      KELNO_TRY(bool taken, batch.offer(db));
      if (!taken) batch.take(statements);
      return {};
    };
    KELNO_TRY_VOID(each(grains));
    KELNO_TRY_VOID(each(postings));
    KELNO_TRY_VOID(each(docs));
    KELNO_TRY_VOID(each(triples));
    KELNO_TRY_VOID(each(osp));
    KELNO_TRY_VOID(each(latest));
    KELNO_TRY_VOID(each(threads));
    for (RowBatch* b : {&runs, &run_links, &corpus, &prov, &embeddings, &ops}) KELNO_TRY_VOID(each(*b));
    return db.execute_hot_all(statements);
  }
};

}  // namespace

Result<void> insert_postings(Db& db, std::span<const std::pair<std::int64_t, std::int64_t>> postings,
                             std::int64_t seq, std::int64_t ns, std::int64_t doc_len) {
  BatchRows rows;
  rows.add_postings(postings, seq, ns, doc_len);
  KELNO_TRY_VOID(rows.postings.flush(db));
  return rows.docs.flush(db);
}

Result<void> insert_link_rows(Db& db, std::span<const LinkIds> links, std::int64_t ns, std::int64_t seq) {
  BatchRows rows;
  rows.add_links(links, ns, seq);
  KELNO_TRY_VOID(rows.triples.flush(db));
  return rows.osp.flush(db);
}

Result<void> insert_lineage_rows(Db& db, const GrainPrep& g, std::int64_t ns, std::int64_t seq) {
  BatchRows rows;
  rows.add_lineage(g, ns, seq);
  KELNO_TRY_VOID(rows.runs.flush(db));
  KELNO_TRY_VOID(rows.run_links.flush(db));
  KELNO_TRY_VOID(rows.corpus.flush(db));
  return rows.prov.flush(db);
}

namespace {

// Numbers and rows of one insert. Grain i gets seq `seqs[i]` when the caller
// names each grain's seq, first_seq + i otherwise; op-log number first_op + i
// and clock first_hlc + i.
struct InsertPlan {
  std::int64_t first_seq = 0;
  std::span<const std::int64_t> seqs;
  std::int64_t first_op = 0;
  std::int64_t first_hlc = 0;
  std::int64_t fresh_terms_from = kNoFreshTerms;
  InsertOptions options;
  RowPart part = RowPart::All;

  std::int64_t seq(std::size_t i) const {
    return seqs.empty() ? first_seq + static_cast<std::int64_t>(i) : seqs[i];
  }
};

// The namespace registry counts of a batch, once per namespace, in order of
// first appearance.
Result<void> bump_registry(Db& db, std::span<const GrainPrep> preps) {
  std::vector<std::pair<std::int64_t, std::int64_t>> per_ns;
  for (const GrainPrep& g : preps) {
    auto it = std::find_if(per_ns.begin(), per_ns.end(), [&](const auto& e) { return e.first == g.ns_id; });
    if (it == per_ns.end()) {
      per_ns.emplace_back(g.ns_id, 1);
    } else {
      ++it->second;
    }
  }
  for (const auto& [ns, n] : per_ns) KELNO_TRY_VOID(bump_ns_registry(db, ns, n));
  return {};
}

// Every form of the insert; `Prep` is `const GrainPrep` or `GrainPrep` (the
// grains' texts and bytes are then moved out).
template <class Prep>
Result<void> insert_grains(Db& db, std::span<Prep> preps, const InsertPlan& plan) {
  if (preps.empty()) return {};
  const InsertOptions& options = plan.options;
  const bool shared_rows = plan.part == RowPart::All || plan.part == RowPart::SharedRows;
  // Registry counts first, before the first grain row.
  if (shared_rows) KELNO_TRY_VOID(bump_registry(db, preps));

  // Gathered a slice at a time, so that a large batch does not hold a copy
  // of every record in memory at once.
  constexpr std::size_t kGrainsPerFlush = 512;
  const bool with_heads = options.own_entity_rows && shared_rows;
  HeadRows heads(plan.fresh_terms_from);
  for (std::size_t begin = 0; begin < preps.size(); begin += kGrainsPerFlush) {
    const std::size_t end = std::min(preps.size(), begin + kGrainsPerFlush);
    BatchRows rows(plan.part);
    rows.reserve(preps.subspan(begin, end - begin));
    for (std::size_t i = begin; i < end; ++i) {
      const auto off = static_cast<std::int64_t>(i);
      if constexpr (std::is_const_v<Prep>) {
        rows.add(preps[i], plan.seq(i), plan.first_op + off, plan.first_hlc + off, options, plan.part);
      } else {
        rows.add(std::move(preps[i]), plan.seq(i), plan.first_op + off, plan.first_hlc + off, options, plan.part);
      }
    }
    KELNO_TRY_VOID(rows.flush(db));
    if (!with_heads) continue;
    heads.reserve_rows(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const GrainPrep& g = preps[i];
      if (!(g.s && g.p && g.o)) continue;
      heads.add(g, plan.seq(i));
    }
    KELNO_TRY_VOID(heads.flush(db));
  }
  return {};
}

// A grain's own rows that the retraction removes, one table at a time.
constexpr std::string_view kRetractPostings = "DELETE FROM fts_post WHERE seq=?1";
constexpr std::string_view kRetractDoc = "DELETE FROM fts_doc WHERE seq=?1";
constexpr std::string_view kRetractTriples = "DELETE FROM triples WHERE seq=?1";
constexpr std::string_view kRetractOsp = "DELETE FROM osp WHERE seq=?1";
constexpr std::string_view kRetractThread = "DELETE FROM thread_idx WHERE ns=?1 AND session=?2 AND seq=?3";
constexpr std::string_view kRetractRun = "DELETE FROM run_idx WHERE ns=?1 AND run=?2 AND seq=?3";
constexpr std::string_view kRetractRunLink = "DELETE FROM run_link_idx WHERE seq=?1";
constexpr std::string_view kRetractCorpus = "DELETE FROM corpus_idx WHERE seq=?1";
constexpr std::string_view kRetractProv = "DELETE FROM prov_idx WHERE ns=?1 AND parent=?2 AND seq=?3";
constexpr std::string_view kRetractEmbedding = "DELETE FROM embeddings WHERE seq=?1";

}  // namespace

struct SliceRows::Impl {
  BatchRows rows;
  std::unique_ptr<HeadSteps> heads;
};

SliceRows::SliceRows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SliceRows::SliceRows(SliceRows&&) noexcept = default;
SliceRows& SliceRows::operator=(SliceRows&&) noexcept = default;
SliceRows::~SliceRows() = default;

Result<void> SliceRows::write(Db& db) {
  KELNO_TRY_VOID(impl_->rows.flush(db));
  return impl_->heads->flush(db);
}

struct SlicedInsert::Heads {
  HeadRows rows;
};

SlicedInsert::SlicedInsert(std::int64_t first_seq, std::int64_t first_op, std::int64_t first_hlc,
                           std::int64_t fresh_terms_from)
    : first_seq_(first_seq),
      first_op_(first_op),
      first_hlc_(first_hlc),
      heads_(std::make_unique<Heads>(Heads{HeadRows(fresh_terms_from)})) {}

SlicedInsert::~SlicedInsert() = default;

SliceRows SlicedInsert::gather(std::span<GrainPrep> slice) {
  auto impl = std::make_unique<SliceRows::Impl>();
  impl->rows.reserve(slice);
  const InsertOptions options;
  for (std::size_t k = 0; k < slice.size(); ++k) {
    const auto off = static_cast<std::int64_t>(gathered_ + k);
    impl->rows.add(std::move(slice[k]), first_seq_ + off, first_op_ + off, first_hlc_ + off, options, RowPart::All);
  }
  HeadRows& heads = heads_->rows;
  heads.reserve_rows(slice.size());
  for (std::size_t k = 0; k < slice.size(); ++k) {
    const GrainPrep& g = slice[k];
    if (g.s && g.p && g.o) heads.add(g, first_seq_ + static_cast<std::int64_t>(gathered_ + k));
  }
  impl->heads = heads.take();
  gathered_ += slice.size();
  return SliceRows(std::move(impl));
}

Result<void> SlicedInsert::finish(Db& db, std::span<const GrainPrep> preps) { return bump_registry(db, preps); }

Result<void> insert_prepped(Db& db, std::span<const GrainPrep> preps, std::int64_t first_seq,
                            std::int64_t first_op, std::int64_t first_hlc, std::int64_t fresh_terms_from,
                            InsertOptions options) {
  InsertPlan plan;
  plan.first_seq = first_seq;
  plan.first_op = first_op;
  plan.first_hlc = first_hlc;
  plan.fresh_terms_from = fresh_terms_from;
  plan.options = options;
  return insert_grains(db, preps, plan);
}

Result<void> insert_consumed(Db& db, std::span<GrainPrep> preps, std::int64_t first_seq, std::int64_t first_op,
                             std::int64_t first_hlc, std::int64_t fresh_terms_from, InsertOptions options) {
  InsertPlan plan;
  plan.first_seq = first_seq;
  plan.first_op = first_op;
  plan.first_hlc = first_hlc;
  plan.fresh_terms_from = fresh_terms_from;
  plan.options = options;
  return insert_grains(db, preps, plan);
}

Result<void> insert_own_rows(Db& db, std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs) {
  InsertPlan plan;
  plan.seqs = seqs;
  plan.part = RowPart::OwnRows;
  return insert_grains(db, preps, plan);
}

Result<void> insert_shared_rows(Db& db, std::span<GrainPrep> preps, std::int64_t first_op, std::int64_t first_hlc) {
  InsertPlan plan;
  plan.first_op = first_op;
  plan.first_hlc = first_hlc;
  plan.part = RowPart::SharedRows;
  // The backend wrote them before the counter locks.
  plan.options.own_entity_rows = false;
  return insert_grains(db, preps, plan);
}

Result<void> insert_grain_rows_only(Db& db, std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs) {
  InsertPlan plan;
  plan.seqs = seqs;
  plan.part = RowPart::GrainRows;
  return insert_grains(db, preps, plan);
}

Result<void> retract_own_rows(Db& db, std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs) {
  std::vector<HotStatement> statements;
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& g = preps[i];
    const std::int64_t seq = seqs[i];
    if (!g.postings.empty()) {
      statements.push_back({kRetractPostings, {seq}});
      statements.push_back({kRetractDoc, {seq}});
    }
    if ((g.s && g.p && g.o) || g.subject_only || !g.links.empty()) statements.push_back({kRetractTriples, {seq}});
    if ((g.s && g.p && g.o && g.entity) || !g.links.empty()) statements.push_back({kRetractOsp, {seq}});
    if (g.session) statements.push_back({kRetractThread, {g.ns_id, *g.session, seq}});
    if (g.run) statements.push_back({kRetractRun, {g.ns_id, *g.run, seq}});
    if (g.run_link) statements.push_back({kRetractRunLink, {seq}});
    if (g.corpus) statements.push_back({kRetractCorpus, {seq}});
    if (g.parent) statements.push_back({kRetractProv, {g.ns_id, hash_blob(*g.parent), seq}});
    if (g.embedding) statements.push_back({kRetractEmbedding, {seq}});
  }
  return db.execute_hot_all(statements);
}

std::pair<std::int64_t, std::int64_t> fts_delta(std::span<const GrainPrep> preps) {
  std::int64_t docs = 0;
  std::int64_t len = 0;
  for (const GrainPrep& g : preps) {
    if (!g.postings.empty()) ++docs;
    len += g.doc_len;
  }
  return {docs, len};
}

std::string vec_to_json(std::span<const float> v) {
  std::string out;
  out.reserve(v.size() * 12 + 2);
  out.push_back('[');
  char buf[64];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Fixed notation without a precision is the shortest round-trip form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v[i], std::chars_format::fixed);
    if (ec == std::errc{}) out.append(buf, end);
  }
  out.push_back(']');
  return out;
}

}  // namespace kelno::store
