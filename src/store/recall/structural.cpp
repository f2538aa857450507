/*
 * Answers reads about a subject by resolving names to dictionary ids, selecting stored grains and
 * decoding their bytes. Current-state reads go through recall_raw for one namespace, or through a
 * merge over several namespaces in recall, which passes either result through egress once the
 * telemetry event is recorded. As-of reads all end in entity_at, which answers one relation in one
 * namespace: entity_at_scoped repeats it over namespaces and recall_at over relations. These as-of
 * reads apply egress inside entity_at and record no event. A failing lookup, statement or decode
 * ends the whole read with its error, and grains gathered until then are dropped.
 */
#include "store/recall/structural.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/authz/ns_scope.hpp"
#include "core/record/grain_reader.hpp"
#include "store/clock.hpp"
#include "store/governance/ingress_transform.hpp"
#include "store/kelno.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/version_links.hpp"

namespace kelno::store {

namespace {

// Clamps a size to the signed range a bound SQL integer can hold. A caller may pass the largest
// size_t to mean "no limit"; a plain cast would turn that into -1.
std::int64_t to_i64(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// A row without an address is still handed to decode_stored, with an empty span in the address's
// place.
Result<core::DeserializedGrain> decode(const Bytes& bytes, const std::optional<Bytes>& address) {
  return decode_stored(std::span<const std::uint8_t>(bytes), std::span<const std::uint8_t>(address.value_or(Bytes{})));
}

// Always gives an engaged optional, so even an empty subject reaches the event as a given text
// rather than as none.
std::optional<std::string> opt(std::string_view s) { return std::string(s); }

// Under an ingress policy the memory never holds a person's values in the
// clear, and a caller's query or subject may be one: they are kept only as
// fingerprints. A read over several namespaces, or a policy that cannot be
// read, is concealed too.
bool conceals_texts(Kelno& store, std::string_view ns) {
  // Comes first so that a store without an ingress policy engaged pays for no policy read on each
  // recorded event.
  if (!store.anon().ingress_engaged()) return false;
  // A pattern or a list such as "a,b" names no single namespace whose policy could be asked, so it
  // is settled before ingress_active is called.
  if (ns.find_first_of("*,") != std::string_view::npos) return true;
  auto active = ingress_active(store, ns);
  return !active || *active;
}

}  // namespace

std::optional<Axis> parse_axis(std::string_view text) {
  // Spelled out rather than left to the C library's classification, which depends on the locale.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  // Tested after trimming, so a text of blanks alone also means the world axis.
  if (text.empty()) return Axis::World;
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII capitals are folded; bytes of a multi-byte character pass unchanged and simply
    // fail to match below.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "world") return Axis::World;
  if (lower == "knowledge") return Axis::Knowledge;
  return std::nullopt;
}

// Without telemetry this returns before anything is copied and before a namespace policy is read.
// The caller takes `start` from the steady clock when its read begins.
void record_recall_event(Kelno& store, std::string_view ns, const std::optional<std::string>& subject,
                         const std::optional<std::string>& relation, const std::optional<std::string>& query,
                         std::span<const core::Hash> answered,
                         std::chrono::steady_clock::time_point start) {
  Telemetry* telemetry = store.telemetry();
  if (telemetry == nullptr) return;
  RecallEvent event;
  event.ns = std::string(ns);
  event.run_id = store.run_id();
  event.subject = subject;
  event.relation = relation;
  event.query = query;
  // The event carries the texts as given together with this flag; nothing is hidden or hashed at
  // this point. A policy read that fails sets the flag instead of failing the recall.
  event.concealed = conceals_texts(store, ns);
  event.ts_ms = now_ms();
  const auto now = std::chrono::steady_clock::now();
  // A start later than now counts as 0, so the latency is never negative.
  event.latency_us =
      now < start ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  event.top_hashes.assign(answered.begin(), answered.end());
  event.n_results = static_cast<std::int64_t>(answered.size());
  telemetry->record(std::move(event));
}

// Collects the addresses and passes them to the overload above. Telemetry is tested here as well,
// so that without it no list of hashes is built.
void record_recall_event(Kelno& store, std::string_view ns, const std::optional<std::string>& subject,
                         const std::optional<std::string>& relation, const std::optional<std::string>& query,
                         std::span<const core::DeserializedGrain> answered,
                         std::chrono::steady_clock::time_point start) {
  if (store.telemetry() == nullptr) return;
  std::vector<core::Hash> hashes;
  hashes.reserve(answered.size());
  for (const auto& g : answered) hashes.push_back(g.hash);
  record_recall_event(store, ns, subject, relation, query, hashes, start);
}

// Newest current grains of one exact namespace, before any egress: a caller that hands them out
// must apply egress itself, as recall does. The order is by descending seq, that is by when a
// grain was stored and not by its validity times.
Result<std::vector<core::DeserializedGrain>> recall_raw(Kelno& store, std::string_view ns,
                                                        std::string_view subject,
                                                        const std::optional<std::string>& relation,
                                                        std::size_t limit) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<core::DeserializedGrain> out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  KELNO_TRY(auto s_id, store.term_lookup(subject));
  if (!ns_id || !s_id) return out;
  std::vector<Row> rows;
  if (relation) {
    KELNO_TRY(auto p_id, store.term_lookup(*relation));
    // A relation the dictionary does not know matches no triple. Going on without its id would
    // widen the read to all relations of the subject.
    if (!p_id) return out;
    KELNO_TRY(rows, store.db().query_hot("SELECT g.blob, g.hash FROM triples t JOIN grains g ON g.seq = t.seq\n"
                                         "             WHERE t.ns=?1 AND t.s=?2 AND t.p=?3 AND t.cur=1\n"
                                         "             ORDER BY t.seq DESC LIMIT ?4",
                                         {*ns_id, *s_id, *p_id, to_i64(limit)}));
  } else {
    KELNO_TRY(rows, store.db().query_hot("SELECT g.blob, g.hash FROM triples t JOIN grains g ON g.seq = t.seq\n"
                                         "             WHERE t.ns=?1 AND t.s=?2 AND t.cur=1\n"
                                         "             ORDER BY t.seq DESC LIMIT ?3",
                                         {*ns_id, *s_id, to_i64(limit)}));
  }
  for (const Row& row : rows) {
    auto b = row.blob(0);
    // A row without a blob is passed over after the statement has applied its limit, so the answer
    // may hold fewer than `limit` grains even when more exist.
    if (!b) continue;
    KELNO_TRY(auto g, decode(*b, row.blob(1)));
    out.push_back(std::move(g));
  }
  record_recall_event(store, ns, opt(subject), relation, std::nullopt, out, start);
  return out;
}

// A namespace without '*' is read by recall_raw. A pattern is resolved to namespace ids, each read
// on its own, and the rows are merged by seq.
Result<std::vector<core::DeserializedGrain>> recall(Kelno& store, std::string_view ns, std::string_view subject,
                                                    const std::optional<std::string>& relation,
                                                    std::size_t limit) {
  if (ns.find('*') == std::string_view::npos) {
    KELNO_TRY(auto grains, recall_raw(store, ns, subject, relation, limit));
    KELNO_TRY_VOID(egress_exit(store, ns, grains));
    return grains;
  }
  KELNO_TRY(auto ns_ids, store.ns_param_ids(ns));
  const auto start = std::chrono::steady_clock::now();
  std::vector<core::DeserializedGrain> out;
  KELNO_TRY(auto s_id, store.term_lookup(subject));
  std::optional<std::int64_t> p_id;
  if (s_id && relation) {
    KELNO_TRY(p_id, store.term_lookup(*relation));
  }
  // Past this point an empty `p_id` can only mean that no relation was asked for, which the choice
  // of statement below relies on. A subject or relation that is not found is still recorded, as a
  // recall with no answers.
  if (!s_id || (relation && !p_id)) {
    record_recall_event(store, ns, opt(subject), relation, std::nullopt, out, start);
    return out;
  }
  std::vector<std::tuple<std::int64_t, Bytes, std::optional<Bytes>>> kept;
  // Each namespace is asked for the full `limit`, since the newest rows may all lie in one of
  // them. With limit 2 and seqs 9, 4 in one and 7, 6 in another, four rows are kept and the merge
  // leaves 9 and 7.
  for (std::int64_t id : ns_ids) {
    std::vector<Row> rows;
    if (p_id) {
      KELNO_TRY(rows, store.db().query_hot("SELECT t.seq, g.blob, g.hash FROM triples t JOIN grains g ON g.seq = t.seq\n"
                                           "             WHERE t.ns=?1 AND t.s=?2 AND t.p=?3 AND t.cur=1\n"
                                           "             ORDER BY t.seq DESC LIMIT ?4",
                                           {id, *s_id, *p_id, to_i64(limit)}));
    } else {
      KELNO_TRY(rows, store.db().query_hot("SELECT t.seq, g.blob, g.hash FROM triples t JOIN grains g ON g.seq = t.seq\n"
                                           "             WHERE t.ns=?1 AND t.s=?2 AND t.cur=1\n"
                                           "             ORDER BY t.seq DESC LIMIT ?3",
                                           {id, *s_id, to_i64(limit)}));
    }
    for (const Row& row : rows) {
      auto seq = row.integer(0);
      auto b = row.blob(1);
      if (seq && b) kept.emplace_back(*seq, std::move(*b), row.blob(2));
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  // Cut before decoding, so rows that fall out of the merge cost no decode and cannot fail the
  // read.
  if (kept.size() > limit) kept.resize(limit);
  for (const auto& [seq, bytes, address] : kept) {
    KELNO_TRY(auto g, decode(bytes, address));
    out.push_back(std::move(g));
  }
  record_recall_event(store, ns, opt(subject), relation, std::nullopt, out, start);
  // The grains may come from several namespaces, so none is named to egress here, unlike in the
  // single-namespace branch.
  KELNO_TRY_VOID(egress_exit(store, std::nullopt, out));
  return out;
}

Result<std::optional<core::DeserializedGrain>> entity_at(Kelno& store, std::string_view ns,
                                                         std::string_view subject, std::string_view relation,
                                                         std::int64_t at, Axis axis, const ReadableNs& readable) {
  using Out = std::optional<core::DeserializedGrain>;
  // A pattern is refused up front, as both axes look up one namespace by name.
  KELNO_TRY_VOID(core::require_exact_ns("entity_at", ns));
  // Starts from the latest version and steps back until one was already stored at `at`. For
  // versions stored at 10, 20 and 30, a read at 25 passes over 30 and answers the one from 20.
  if (axis == Axis::Knowledge) {
    KELNO_TRY(auto head, latest(store, ns, subject, relation));
    if (!head) return Out{};
    core::Hash at_hash = head->hash;
    std::optional<core::Hash> newer;
    // A damaged memory can hold a cycle of supersedes links; the walk is
    // bounded like every other chain walk of the store.
    for (int step = 0;; ++step) {
      // `step` counts the versions visited; reaching the bound is reported as an error naming the
      // head, not as an empty answer.
      if (step >= kMaxChainSteps) return std::unexpected(core::KelnoError::supersession_cycle(head->hash));
      KELNO_TRY(auto version,
                read_version(store, "SELECT blob, supersedes, svf FROM grains WHERE hash = ?1", at_hash, newer));
      if (!version) return Out{};
      auto svf = version->row.integer(2);
      // A version stored exactly at `at` counts as known then, and one without a storage time ends
      // the walk as the answer.
      if (svf && *svf > at) {
        // The oldest version is itself later than `at`: nothing was known yet.
        if (!version->previous) return Out{};
        // Must be set before `at_hash` moves on: read_version is given the version the walk came
        // from, and none on the first step.
        newer = at_hash;
        at_hash = *version->previous;
        continue;
      }
      // The version known then may have been superseded into `ns` from
      // another namespace: it is shown only to a reader of its own, under
      // its own namespace's egress. An older version is no answer either,
      // so a hidden one leaves the read empty.
      core::DeserializedGrain g = std::move(version->record);
      // Asked before egress and before anything is returned; a record that states no namespace is
      // judged as one of "shared".
      if (!readable(g.get_str("namespace").value_or("shared"))) return Out{};
      KELNO_TRY_VOID(egress_one(store, std::nullopt, g));
      return Out{std::move(g)};
    }
  }
  KELNO_TRY(auto n, store.term_lookup(ns));
  KELNO_TRY(auto s, store.term_lookup(subject));
  KELNO_TRY(auto p, store.term_lookup(relation));
  if (!n || !s || !p) return Out{};
  // Picks among records that are not superseded. The validity range includes its start and
  // excludes its end: with vf 10 and vt 20, a read at 10 matches and one at 20 does not; a NULL
  // bound is open. Of several matches the latest start wins, created_at standing in for a missing
  // vf, and the higher seq settles a tie.
  KELNO_TRY(auto rows, store.db().query("SELECT g.blob, g.hash FROM triples tr JOIN grains g ON g.seq = tr.seq\n"
                                        "             WHERE tr.ns=?1 AND tr.s=?2 AND tr.p=?3\n"
                                        "             AND g.svt IS NULL\n"
                                        "             AND (g.vf IS NULL OR g.vf <= ?4)\n"
                                        "             AND (g.vt IS NULL OR g.vt > ?4)\n"
                                        "             ORDER BY COALESCE(g.vf, g.created_at) DESC, tr.seq DESC LIMIT 1",
                                        {*n, *s, *p, at}));
  if (rows.empty()) return Out{};
  auto b = rows.front().blob(0);
  if (!b) return Out{};
  KELNO_TRY(auto g, decode(*b, rows.front().blob(1)));
  KELNO_TRY_VOID(egress_one(store, ns, g));
  return Out{std::move(g)};
}

// Answers come in the order of the namespaces given, each paired with its name. A namespace
// without an answer leaves no entry, so positions in the result do not match those in
// `namespaces`.
Result<std::vector<std::pair<std::string, core::DeserializedGrain>>> entity_at_scoped(
    Kelno& store, std::span<const std::string> namespaces, std::string_view subject, std::string_view relation,
    std::int64_t at, Axis axis, const ReadableNs& readable) {
  std::vector<std::pair<std::string, core::DeserializedGrain>> out;
  std::set<std::string> seen;
  for (const std::string& ns : namespaces) {
    KELNO_TRY_VOID(core::require_exact_ns("entity_at", ns));
    // A namespace listed twice is read and answered once, at its first place.
    if (!seen.insert(ns).second) continue;
    KELNO_TRY(auto g, entity_at(store, ns, subject, relation, at, axis, readable));
    if (g) out.emplace_back(ns, std::move(*g));
  }
  return out;
}

// Gives at most one grain per relation, the one entity_at finds. Every relation is read before
// `limit` applies, because the order is known only from the grains themselves.
Result<std::vector<core::DeserializedGrain>> recall_at(Kelno& store, std::string_view ns, std::string_view subject,
                                                       const std::optional<std::string>& relation,
                                                       std::size_t limit, std::int64_t at, Axis axis,
                                                       const ReadableNs& readable) {
  std::vector<core::DeserializedGrain> out;
  KELNO_TRY_VOID(core::require_exact_ns("recall_at", ns));
  // Follows the namespace check, so a pattern is refused even when nothing is asked for.
  if (limit == 0) return out;
  std::vector<std::string> relations;
  if (relation) {
    relations.push_back(*relation);
  } else {
    KELNO_TRY(auto n, store.term_lookup(ns));
    KELNO_TRY(auto s, store.term_lookup(subject));
    if (!n || !s) return out;
    // Not narrowed to current triples: a relation the subject no longer holds may still have an
    // answer at an earlier instant.
    KELNO_TRY(auto rows, store.db().query("SELECT DISTINCT p FROM triples WHERE ns=?1 AND s=?2 AND p IS NOT NULL",
                                          {*n, *s}));
    for (const Row& row : rows) {
      auto id = row.integer(0);
      if (!id) continue;
      KELNO_TRY(auto text, store.term_str(*id));
      if (text) relations.push_back(std::move(*text));
    }
    // The statement promises no order; sorting by text makes the tie-break below the same on each
    // call.
    std::sort(relations.begin(), relations.end());
  }
  // One relation's answer with its sort key, and the relation's index to settle equal keys.
  struct Found {
    std::int64_t key;
    std::size_t rel;
    core::DeserializedGrain grain;
  };
  std::vector<Found> found;
  for (std::size_t i = 0; i < relations.size(); ++i) {
    KELNO_TRY(auto g, entity_at(store, ns, subject, relations[i], at, axis, readable));
    if (!g) continue;
    // A grain without created_at gets the lowest key and so sorts last, unless the world axis
    // finds a valid_from for it.
    std::int64_t key = g->get_i64("created_at").value_or(std::numeric_limits<std::int64_t>::min());
    // On the world axis the start of validity outranks the creation time: a grain created at 50
    // but valid from 10 sorts as 10. On the knowledge axis it keeps 50.
    if (axis == Axis::World) {
      if (auto vf = g->get_i64("valid_from")) key = *vf;
    }
    found.push_back({key, i, std::move(*g)});
  }
  // Relations are already in ascending order, so their index breaks ties.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Indexes are distinct, so no two entries compare equal and the unstable sort still gives one
    // fixed order.
    if (a.key != b.key) return a.key > b.key;
    return a.rel < b.rel;
  });
  for (auto& f : found) {
    if (out.size() >= limit) break;
    out.push_back(std::move(f.grain));
  }
  return out;
}

}  // namespace kelno::store
