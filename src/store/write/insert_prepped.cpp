#include "store/write/insert_prepped.hpp"

#include <charconv>
#include <vector>

#include "store/kelno.hpp"

namespace kelno::store {

namespace {

SqlValue opt_int(const std::optional<std::int64_t>& v) {
  if (v) return SqlValue{*v};
  return SqlValue{nullptr};
}

SqlValue hash_blob(const core::Hash& h) { return pb(std::span<const std::uint8_t>(h.bytes())); }

constexpr std::string_view kInsertGrain =
    "INSERT INTO grains(seq,hash,ns,gtype,created_at,s,p,o,vf,vt,svf,svt,superseded_by,supersedes,text,blob)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,NULL,NULL,NULL,?12,?13)";
constexpr std::string_view kInsertPosting = "INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)";
constexpr std::string_view kInsertDoc = "INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)";
constexpr std::string_view kInsertTriple = "INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,?3,?4,?5,1)";
constexpr std::string_view kInsertOsp = "INSERT INTO osp(ns,o,s,p,seq,cur) VALUES (?1,?2,?3,?4,?5,1)";
constexpr std::string_view kInsertLatest =
    "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash) VALUES (?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kDeleteHeads = "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3";
constexpr std::string_view kInsertHead =
    "INSERT INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kInsertSubjectOnly =
    "INSERT INTO triples(ns,s,p,o,seq,cur) VALUES (?1,?2,NULL,NULL,?3,1)";
constexpr std::string_view kInsertThread = "INSERT INTO thread_idx(ns,session,seq) VALUES (?1,?2,?3)";
constexpr std::string_view kInsertRun = "INSERT INTO run_idx(ns,run,seq) VALUES (?1,?2,?3)";
constexpr std::string_view kInsertCorpus = "INSERT INTO corpus_idx(seq) VALUES (?1)";
constexpr std::string_view kInsertProv = "INSERT INTO prov_idx(ns,parent,seq) VALUES (?1,?2,?3)";
constexpr std::string_view kInsertEmbedding = "INSERT INTO embeddings(seq, vec) VALUES (?1, vector32(?2))";
constexpr std::string_view kInsertOp = "INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)";

Result<void> run(Db& db, std::string_view sql, Params params) {
  KELNO_TRY_VOID(db.execute_hot(sql, std::move(params)));
  return {};
}

Result<void> insert_one(Db& db, const GrainPrep& g, std::int64_t seq, std::int64_t op_seq,
                        std::int64_t hlc) {
  const std::int64_t ns = g.ns_id;
  KELNO_TRY_VOID(run(db, kInsertGrain,
                     {seq, hash_blob(g.hash), ns, static_cast<std::int64_t>(g.gtype), g.created_at,
                      opt_int(g.s), opt_int(g.p), opt_int(g.o), opt_int(g.vf), opt_int(g.vt),
                      g.created_at, g.text ? SqlValue{*g.text} : SqlValue{nullptr},
                      SqlValue{g.blob}}));
  KELNO_TRY_VOID(insert_postings(db, g.postings, seq, ns, g.doc_len));
  if (g.s && g.p && g.o) {
    KELNO_TRY_VOID(run(db, kInsertTriple, {ns, *g.s, *g.p, *g.o, seq}));
    if (g.entity) KELNO_TRY_VOID(run(db, kInsertOsp, {ns, *g.o, *g.s, *g.p, seq}));
    KELNO_TRY_VOID(run(db, kInsertLatest, {ns, *g.s, *g.p, *g.o, seq, hash_blob(g.hash)}));
    KELNO_TRY_VOID(run(db, kDeleteHeads, {ns, *g.s, *g.p}));
    KELNO_TRY_VOID(run(db, kInsertHead, {ns, *g.s, *g.p, seq, hash_blob(g.hash), g.created_at}));
  }
  if (g.subject_only) KELNO_TRY_VOID(run(db, kInsertSubjectOnly, {ns, *g.subject_only, seq}));
  KELNO_TRY_VOID(insert_link_rows(db, g.links, ns, seq));
  if (g.session) KELNO_TRY_VOID(run(db, kInsertThread, {ns, *g.session, seq}));
  KELNO_TRY_VOID(insert_lineage_rows(db, g, ns, seq));
  if (g.embedding) KELNO_TRY_VOID(run(db, kInsertEmbedding, {seq, vec_to_json(*g.embedding)}));
  KELNO_TRY_VOID(run(db, kInsertOp, {op_seq, hlc, kOpAdd, hash_blob(g.hash), ns}));
  return {};
}

}  // namespace

Result<void> insert_postings(Db& db, std::span<const std::pair<std::int64_t, std::int64_t>> postings,
                             std::int64_t seq, std::int64_t ns, std::int64_t doc_len) {
  for (const auto& [term, tf] : postings) {
    KELNO_TRY_VOID(run(db, kInsertPosting, {term, seq, ns, tf}));
  }
  if (!postings.empty()) KELNO_TRY_VOID(run(db, kInsertDoc, {seq, doc_len}));
  return {};
}

Result<void> insert_link_rows(Db& db, std::span<const LinkIds> links, std::int64_t ns, std::int64_t seq) {
  for (const LinkIds& link : links) {
    KELNO_TRY_VOID(run(db, kInsertTriple, {ns, link.own, link.relation, link.target, seq}));
    KELNO_TRY_VOID(run(db, kInsertOsp, {ns, link.target, link.own, link.relation, seq}));
  }
  return {};
}

Result<void> insert_lineage_rows(Db& db, const GrainPrep& g, std::int64_t ns, std::int64_t seq) {
  if (g.run) KELNO_TRY_VOID(run(db, kInsertRun, {ns, *g.run, seq}));
  if (g.corpus) KELNO_TRY_VOID(run(db, kInsertCorpus, {seq}));
  if (g.parent) KELNO_TRY_VOID(run(db, kInsertProv, {ns, hash_blob(*g.parent), seq}));
  return {};
}

Result<void> insert_prepped(Db& db, std::span<const GrainPrep> preps, std::int64_t first_seq,
                            std::int64_t first_op, std::int64_t first_hlc) {
  if (preps.empty()) return {};
  // Registry counts first, once per namespace, in order of first appearance.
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
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const auto off = static_cast<std::int64_t>(i);
    KELNO_TRY_VOID(insert_one(db, preps[i], first_seq + off, first_op + off, first_hlc + off));
  }
  return {};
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
