/*
 * Turns superstep records, fold records and the two in-flight markers into JSON and reads them
 * back. Reading is driven by tables: each constexpr array pairs struct members with their keys and
 * readers, and record::read_struct does the work, with the smaller readers plugged in for list
 * elements. Writing is spelled out key by key. The two directions share no key list, so a key
 * added or renamed in a table has to change in the matching writer as well.
 */
#include "run_core/decision_record.hpp"

#include <array>

#include "run_core/record/record_reader.hpp"

namespace kelno::run_core {
namespace {

using core::BufferedJson;
using core::Json;
using core::JsonResult;
using record::field;
using record::Field;
using record::Missing;

// The elements have no names, so the reads follow the order in which decision_record_to_json
// pushes them: [3, 1, "Fired"] gives edge 3, gen 1 and outcome Fired. The first element that fails
// ends the read with its own error.
JsonResult<EdgeEntry> read_edge_entry(const BufferedJson& value) {
  // The length check comes first because the reads below index elements 0 to 2.
  auto t = record::expect_tuple(value, 3);
  if (!t) return std::unexpected(std::move(t).error());
  EdgeEntry out;
  auto edge = record::read_index((*t)[0]);
  if (!edge) return std::unexpected(std::move(edge).error());
  auto gen = record::read_u32((*t)[1]);
  if (!gen) return std::unexpected(std::move(gen).error());
  auto outcome = read_edge_outcome((*t)[2]);
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return EdgeEntry{*edge, *gen, *outcome};
}

// A two-element array read into a pair-like record.
template <class T, auto ReadFirst, auto ReadSecond>
JsonResult<T> read_pair(const BufferedJson& value) {
  auto t = record::expect_tuple(value, 2);
  if (!t) return std::unexpected(std::move(t).error());
  auto first = ReadFirst((*t)[0]);
  if (!first) return std::unexpected(std::move(first).error());
  auto second = ReadSecond((*t)[1]);
  if (!second) return std::unexpected(std::move(second).error());
  // Brace initialization fills members in declaration order, so T must declare them in the array's
  // order: [2, 1] read as a NodeAttempt gives node 2, attempt 1.
  return T{std::move(*first), std::move(*second)};
}

// Being constexpr, these three instantiations can themselves be template arguments, which is how
// kRecordFields hands them to read_list.
constexpr auto read_node_attempt = read_pair<NodeAttempt, record::read_index, record::read_u32>;
constexpr auto read_spawn = read_pair<Spawn, record::read_string, record::read_index>;
constexpr auto read_task_attempt = read_pair<TaskAttempt, record::read_string, record::read_u32>;

JsonResult<std::vector<std::size_t>> read_indices(const BufferedJson& v) {
  return record::read_list<record::read_index>(v);
}

// An entry without a Missing argument is a required key. The three that may be missing are those
// fold_record_to_json leaves out: task_path when empty, reason and provenance when unset. The
// array size is written out, so a new field must raise it too.
constexpr std::array<Field<FoldRecord>, 14> kFoldFields{
    field<&FoldRecord::kind, record::read_string>("kind"),
    field<&FoldRecord::v, record::read_u32>("v"),
    field<&FoldRecord::node, record::read_string>("node"),
    field<&FoldRecord::task_path, record::read_string>("task_path", Missing::Default),
    field<&FoldRecord::attempt, record::read_u32>("attempt"),
    field<&FoldRecord::seq, record::read_u32>("seq"),
    field<&FoldRecord::from, record::read_index>("from"),
    field<&FoldRecord::to, record::read_index>("to"),
    field<&FoldRecord::kept, read_indices>("kept"),
    field<&FoldRecord::truncated, read_indices>("truncated"),
    field<&FoldRecord::dropped, read_indices>("dropped"),
    field<&FoldRecord::applied, record::read_bool>("applied"),
    field<&FoldRecord::reason, record::read_optional<record::read_string>>("reason", Missing::Absent),
    field<&FoldRecord::provenance, record::read_optional<record::read_json>>("provenance", Missing::Absent),
};

// spawns, task_dispatched and folds may be missing because the writer omits them when empty. edges
// and dispatched are written even when empty, so they stay required.
constexpr std::array<Field<DecisionRecord>, 9> kRecordFields{
    field<&DecisionRecord::superstep, record::read_u64>("superstep"),
    field<&DecisionRecord::edges, record::read_list<read_edge_entry>>("edges"),
    field<&DecisionRecord::clock_open_ms, record::read_u64>("clock_open_ms"),
    field<&DecisionRecord::clock_close_ms, record::read_u64>("clock_close_ms"),
    field<&DecisionRecord::dispatched, record::read_list<read_node_attempt>>("dispatched"),
    field<&DecisionRecord::spawns, record::read_list<read_spawn>>("spawns", Missing::Default),
    field<&DecisionRecord::task_dispatched, record::read_list<read_task_attempt>>("task_dispatched",
                                                                                 Missing::Default),
    field<&DecisionRecord::resumed_at, record::read_optional<record::read_u64>>("resumed_at", Missing::Absent),
    field<&DecisionRecord::folds, record::read_list<read_fold_record>>("folds", Missing::Default),
};

constexpr std::array<Field<FoldInFlight>, 3> kFoldInFlightFields{
    field<&FoldInFlight::from, record::read_index>("from"),
    field<&FoldInFlight::to, record::read_index>("to"),
    field<&FoldInFlight::effect_seq, record::read_u32>("effect_seq"),
};

using D = DecideInFlight;
// The keys equal those of kFoldInFlightFields, but the entries bind members of another struct
// type, so each type needs its own table.
constexpr std::array<Field<D::Fold>, 3> kDecideFoldFields{
    field<&D::Fold::from, record::read_index>("from"),
    field<&D::Fold::to, record::read_index>("to"),
    field<&D::Fold::effect_seq, record::read_u32>("effect_seq"),
};
constexpr std::array<Field<D::Offer>, 1> kDecideOfferFields{
    field<&D::Offer::effect_seq, record::read_u32>("effect_seq"),
};
// The position is the index read_decide_in_flight tests, 0 for Fold and 1 for Offer, and the
// spelling must match the keys decide_in_flight_to_json writes.
constexpr std::array<std::string_view, 2> kDecideNames{"Fold", "Offer"};

// Starting from an array value makes an empty list come out as [], which keeps the required kept,
// truncated and dropped keys in place.
Json indices_to_json(const std::vector<std::size_t>& list) {
  Json out = Json::array();
  for (std::size_t i : list) out.push_back(i);
  return out;
}

}  // namespace

// Keys are assigned in alphabetical order, the optional ones in their places too, so insertion
// order and sorted order agree.
Json fold_record_to_json(const FoldRecord& r) {
  Json out = Json::object();
  out["applied"] = r.applied;
  out["attempt"] = r.attempt;
  out["dropped"] = indices_to_json(r.dropped);
  out["from"] = r.from;
  out["kept"] = indices_to_json(r.kept);
  out["kind"] = r.kind;
  out["node"] = r.node;
  // An unset optional leaves no key at all instead of a null.
  if (r.provenance) out["provenance"] = *r.provenance;
  if (r.reason) out["reason"] = *r.reason;
  out["seq"] = r.seq;
  if (!r.task_path.empty()) out["task_path"] = r.task_path;
  out["to"] = r.to;
  out["truncated"] = indices_to_json(r.truncated);
  out["v"] = r.v;
  return out;
}

// kRecordFields already names this function as the element reader for folds, which works because
// the header declares it.
JsonResult<FoldRecord> read_fold_record(const BufferedJson& value) {
  return record::read_struct(value, "FoldRecord", kFoldFields);
}

Json decision_record_to_json(const DecisionRecord& r) {
  Json out = Json::object();
  out["clock_close_ms"] = r.clock_close_ms;
  out["clock_open_ms"] = r.clock_open_ms;
  Json dispatched = Json::array();
  for (const NodeAttempt& d : r.dispatched) dispatched.push_back(Json::array({d.node, d.attempt}));
  out["dispatched"] = std::move(dispatched);
  Json edges = Json::array();
  // The outcome goes out as its name, not its number, since read_edge_outcome matches against the
  // same table that edge_outcome_name indexes.
  for (const EdgeEntry& e : r.edges)
    edges.push_back(Json::array({e.edge, e.gen, std::string(edge_outcome_name(e.outcome))}));
  out["edges"] = std::move(edges);
  // With no folds, spawns, task attempts or resumed_at, the object holds just five keys.
  if (!r.folds.empty()) {
    Json folds = Json::array();
    for (const FoldRecord& f : r.folds) folds.push_back(fold_record_to_json(f));
    out["folds"] = std::move(folds);
  }
  if (r.resumed_at) out["resumed_at"] = *r.resumed_at;
  if (!r.spawns.empty()) {
    Json spawns = Json::array();
    for (const Spawn& s : r.spawns) spawns.push_back(Json::array({s.path, s.node}));
    out["spawns"] = std::move(spawns);
  }
  out["superstep"] = r.superstep;
  if (!r.task_dispatched.empty()) {
    Json tasks = Json::array();
    for (const TaskAttempt& t : r.task_dispatched) tasks.push_back(Json::array({t.path, t.attempt}));
    out["task_dispatched"] = std::move(tasks);
  }
  return out;
}

JsonResult<DecisionRecord> read_decision_record(const BufferedJson& value) {
  return record::read_struct(value, "DecisionRecord", kRecordFields);
}

Json fold_in_flight_to_json(const FoldInFlight& f) {
  return Json{{"effect_seq", f.effect_seq}, {"from", f.from}, {"to", f.to}};
}

JsonResult<FoldInFlight> read_fold_in_flight(const BufferedJson& value) {
  return record::read_struct(value, "FoldInFlight", kFoldInFlightFields);
}

// The single outer key names the alternative, as in {"Offer": {"effect_seq": 7}}.
Json decide_in_flight_to_json(const DecideInFlight& d) {
  Json out = Json::object();
  // With two alternatives, a null here means Offer. A third one would need its own branch, because
  // std::get throws when another alternative is held.
  if (const auto* f = std::get_if<D::Fold>(&d.value))
    out["Fold"] = Json{{"effect_seq", f->effect_seq}, {"from", f->from}, {"to", f->to}};
  else
    out["Offer"] = Json{{"effect_seq", std::get<D::Offer>(d.value).effect_seq}};
  return out;
}

JsonResult<DecideInFlight> read_decide_in_flight(const BufferedJson& value) {
  auto v = record::read_variant(value, kDecideNames);
  if (!v) return std::unexpected(std::move(v).error());
  // Both alternatives carry fields, so a name without a payload is an error, and this test must
  // precede the dereferences below.
  if (v->payload == nullptr) return std::unexpected(record::unit_given("struct variant"));
  if (v->index == 0) {
    auto f = record::read_struct(*v->payload, "variant DecideInFlight::Fold", kDecideFoldFields);
    if (!f) return std::unexpected(std::move(f).error());
    return DecideInFlight(*f);
  }
  auto o = record::read_struct(*v->payload, "variant DecideInFlight::Offer", kDecideOfferFields);
  if (!o) return std::unexpected(std::move(o).error());
  return DecideInFlight(*o);
}

}  // namespace kelno::run_core
