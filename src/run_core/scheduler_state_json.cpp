// The checkpoint form of a scheduler state. Written keys, in byte order:
// abstract_flows, announced_asks, attempt, attempt_base, cancel, clock_ms,
// context, edge_fired, elapsed_ms, exhausted, failed, folds*, in_res, inbox*,
// inputs_seen*, node_gen, node_state, paused_at, pending_asks, phase, run_id,
// send_tasks*, spawn_counter*, spent, superstep, wall_open
// (* left out when empty or 0). The optional values are written as null.
#include <array>

#include "run_core/record/record_reader.hpp"
#include "run_core/scheduler_state.hpp"
#include "run_core/state_form_json.hpp"

namespace kelno::run_core {
namespace {

using core::BufferedJson;
using core::Json;
using core::JsonResult;
using record::field;
using record::Field;
using record::Missing;

// The position of a name is the value of its NodeState. The same table serves writing, through
// node_state_name, and reading, so a new state needs its name at the matching place, and a renamed
// one no longer reads from checkpoints stored before.
constexpr std::array<std::string_view, 7> kNodeStateNames{"Waiting", "Ready",      "Dispatched", "AwaitingClient",
                                                          "DoneOk",  "DoneFailed", "Dead"};
// The position is the case number in read_phase. phase_to_json writes the same three words as
// literals, so a change here has to be made there too.
constexpr std::array<std::string_view, 3> kPhaseNames{"Idle", "Open", "Finished"};

JsonResult<NodeState> read_node_state(const BufferedJson& v) {
  return record::read_unit_enum<NodeState>(v, kNodeStateNames);
}

// Takes the value as plain JSON and hands it to RunContext; no particular shape is asked for at
// this point.
JsonResult<RunContext> read_context(const BufferedJson& v) {
  auto value = record::read_json(v);
  if (!value) return std::unexpected(std::move(value).error());
  return RunContext(std::move(*value));
}

// A per-node or per-edge list, read as a list; no form has marked it yet.
template <class T, auto ReadItem>
JsonResult<NotedList<T>> read_noted(const BufferedJson& v) {
  auto list = record::read_list<ReadItem>(v);
  if (!list) return std::unexpected(std::move(list).error());
  return NotedList<T>(std::move(*list));
}

// These are function pointers to one instantiation each. Being constexpr, they can be passed as
// template arguments in the field tables below.
constexpr auto read_counts = read_noted<std::uint32_t, record::read_u32>;
constexpr auto read_node_states = read_noted<NodeState, read_node_state>;

// One node's entry is an object whose keys are edge indexes written as text, the form
// in_res_to_json produces.
constexpr auto read_in_res_entry = record::read_number_map<std::size_t, read_edge_res>;

// The place in the outer list is the node index, so entries have to stay in node order, with an
// empty object for a node that has no resolved edge.
JsonResult<EdgeResolutions> read_in_res(const BufferedJson& v) {
  auto nodes = record::read_list<read_in_res_entry>(v);
  if (!nodes) return std::unexpected(std::move(nodes).error());
  return EdgeResolutions(std::move(*nodes));
}

// The input order does not matter and a repeated key collapses into one, since the set sorts and
// removes duplicates. Writing such a state again gives the sorted list. The elements are moved out
// of the local list, which is not used afterwards.
JsonResult<std::set<JournalKey>> read_key_set(const BufferedJson& v) {
  auto list = record::read_list<read_journal_key>(v);
  if (!list) return std::unexpected(std::move(list).error());
  return std::set<JournalKey>(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
}

// Repeats and order are treated as in read_key_set: "b", "a", "b" reads as the set of "a" and "b".
JsonResult<std::set<std::string>> read_text_set(const BufferedJson& v) {
  auto list = record::read_list<record::read_string>(v);
  if (!list) return std::unexpected(std::move(list).error());
  return std::set<std::string>(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
}

// Reads the array of two that the "cancel" member writes, by first and reason second. The parts
// are read in turn, so when both are bad the error is about the first.
JsonResult<std::pair<std::string, std::string>> read_cancel(const BufferedJson& v) {
  auto t = record::expect_tuple(v, 2);
  if (!t) return std::unexpected(std::move(t).error());
  auto by = record::read_string((*t)[0]);
  if (!by) return std::unexpected(std::move(by).error());
  auto reason = record::read_string((*t)[1]);
  if (!reason) return std::unexpected(std::move(reason).error());
  return std::pair{std::move(*by), std::move(*reason)};
}

// Reads the index and then the detail. Whether the index lies inside the plan is not known here;
// check_fits compares it later.
JsonResult<std::pair<std::size_t, std::string>> read_failed(const BufferedJson& v) {
  auto t = record::expect_tuple(v, 2);
  if (!t) return std::unexpected(std::move(t).error());
  auto node = record::read_index((*t)[0]);
  if (!node) return std::unexpected(std::move(node).error());
  auto detail = record::read_string((*t)[1]);
  if (!detail) return std::unexpected(std::move(detail).error());
  return std::pair{*node, std::move(*detail)};
}

// tool_calls may be missing because spent_to_json leaves it out at 0; the other counters are
// written even at 0, so they are not marked this way. The two functions have to agree on which
// keys can be left out.
constexpr std::array<Field<Spent>, 8> kSpentFields{
    field<&Spent::supersteps, record::read_u64>("supersteps"),
    field<&Spent::input_tokens, record::read_u64>("input_tokens"),
    field<&Spent::output_tokens, record::read_u64>("output_tokens"),
    field<&Spent::usd_micros, record::read_u64>("usd_micros"),
    field<&Spent::wall_ms, record::read_u64>("wall_ms"),
    field<&Spent::storage_bytes, record::read_u64>("storage_bytes"),
    field<&Spent::journal_grains, record::read_u64>("journal_grains"),
    field<&Spent::tool_calls, record::read_u64>("tool_calls", Missing::Default),
};

// send_results may be missing, as phase_to_json writes it only when it has entries. An empty
// results map is still written, so that key is expected.
constexpr std::array<Field<Phase::Open>, 4> kOpenFields{
    field<&Phase::Open::outstanding, read_key_set>("outstanding"),
    field<&Phase::Open::results, record::read_number_map<std::size_t, record::read_json>>("results"),
    field<&Phase::Open::send_results, record::read_text_map<record::read_json>>("send_results", Missing::Default),
    field<&Phase::Open::record, read_decision_record>("record"),
};

using S = SchedulerState;
// The table follows the struct's declaration, not the key order of the written form.
// Missing::Default marks the members that kMembers leaves out when empty or 0, and Missing::Absent
// the optional ones, which are written as null. A new member of the state needs an entry here and
// one in kMembers, or it would be lost between writing and reading.
constexpr std::array<Field<S>, 26> kSchedulerStateFields{
    field<&S::run_id, record::read_string>("run_id"),
    field<&S::superstep, record::read_u64>("superstep"),
    field<&S::phase, read_phase>("phase"),
    field<&S::node_gen, read_counts>("node_gen"),
    field<&S::node_state, read_node_states>("node_state"),
    field<&S::in_res, read_in_res>("in_res"),
    field<&S::edge_fired, read_counts>("edge_fired"),
    field<&S::attempt, read_counts>("attempt"),
    field<&S::attempt_base, read_counts>("attempt_base"),
    field<&S::context, read_context>("context"),
    field<&S::spent, read_spent>("spent"),
    field<&S::elapsed_ms, record::read_u64>("elapsed_ms"),
    field<&S::clock_ms, record::read_u64>("clock_ms"),
    field<&S::wall_open, record::read_optional<record::read_u64>>("wall_open", Missing::Absent),
    field<&S::paused_at, record::read_optional<record::read_u64>>("paused_at", Missing::Absent),
    field<&S::pending_asks, record::read_text_map<read_pending_ask>>("pending_asks"),
    field<&S::abstract_flows, record::read_text_map<read_abstract_flow>>("abstract_flows"),
    field<&S::send_tasks, record::read_text_map<read_send_task>>("send_tasks", Missing::Default),
    field<&S::spawn_counter, record::read_text_map<record::read_u32>>("spawn_counter", Missing::Default),
    field<&S::announced_asks, read_text_set>("announced_asks"),
    field<&S::inbox, record::read_list<record::read_json>>("inbox", Missing::Default),
    field<&S::inputs_seen, record::read_u64>("inputs_seen", Missing::Default),
    field<&S::cancel, record::read_optional<read_cancel>>("cancel", Missing::Absent),
    field<&S::exhausted, read_optional_budget_axis>("exhausted", Missing::Absent),
    field<&S::failed, record::read_optional<read_failed>>("failed", Missing::Absent),
    field<&S::folds, record::read_u32>("folds", Missing::Default),
};

template <class List>
Json numbers(const List& list) {
  // Starts from an array, so an empty list is written as [] and not as null.
  Json out = Json::array();
  for (auto v : list) out.push_back(v);
  return out;
}

// Keeps "not set" apart from 0: an empty optional gives null, while one that holds 0 gives the
// number 0.
template <class T>
Json opt_number(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The state is used as an index without a range check, so it has to be one of the declared values.
// The view points into a constant table and stays valid.
std::string_view node_state_name(NodeState s) { return kNodeStateNames[static_cast<std::size_t>(s)]; }

// The keys are set in byte order, the order the checkpoint form promises.
Json spent_to_json(const Spent& s) {
  Json out = Json::object();
  out["input_tokens"] = s.input_tokens;
  out["journal_grains"] = s.journal_grains;
  out["output_tokens"] = s.output_tokens;
  out["storage_bytes"] = s.storage_bytes;
  out["supersteps"] = s.supersteps;
  // Leaving the key out at 0 is part of the form: writing "tool_calls": 0 would change the bytes
  // of a checkpoint that verification compares.
  if (s.tool_calls != 0) out["tool_calls"] = s.tool_calls;
  out["usd_micros"] = s.usd_micros;
  out["wall_ms"] = s.wall_ms;
  return out;
}

JsonResult<Spent> read_spent(const BufferedJson& value) { return record::read_struct(value, "Spent", kSpentFields); }

// Gives one of three shapes: the bare string "Idle", or an object with the single key "Finished"
// or "Open" that holds the phase's content. read_phase takes the same shapes back.
Json phase_to_json(const Phase& phase) {
  if (std::holds_alternative<Phase::Idle>(phase.value)) return "Idle";
  Json out = Json::object();
  if (const auto* f = std::get_if<Phase::Finished>(&phase.value)) {
    out["Finished"] = run_outcome_to_json(f->outcome);
    return out;
  }
  const auto& open = std::get<Phase::Open>(phase.value);
  Json body = Json::object();
  Json outstanding = Json::array();
  // The set is walked in key order, so the array depends on which keys are outstanding and not on
  // the order they were dispatched in.
  for (const JournalKey& k : open.outstanding) outstanding.push_back(journal_key_to_json(k));
  body["outstanding"] = std::move(outstanding);
  body["record"] = decision_record_to_json(open.record);
  Json results = Json::object();
  // JSON keys are text, so the output of node 3 goes under "3"; the reader turns the key back into
  // a number.
  for (const auto& [node, value] : open.results) results[std::to_string(node)] = value;
  body["results"] = std::move(results);
  if (!open.send_results.empty()) {
    Json send = Json::object();
    for (const auto& [key, value] : open.send_results) send[key] = value;
    body["send_results"] = std::move(send);
  }
  out["Open"] = std::move(body);
  return out;
}

// The index from read_variant is the position in kPhaseNames. The payload is what stands under the
// phase's name, and a null pointer means that the name came without one.
JsonResult<Phase> read_phase(const BufferedJson& value) {
  auto v = record::read_variant(value, kPhaseNames);
  if (!v) return std::unexpected(std::move(v).error());
  switch (v->index) {
    case 0:
      // Idle is accepted with no payload or with a null one; any other payload is refused.
      if (v->payload != nullptr && !v->payload->is_null())
        return std::unexpected(core::invalid_type(core::describe_json(*v->payload), "unit variant"));
      return Phase(Phase::Idle{});
    case 1: {
      // Open needs an object with its fields. A missing payload and one of another type are
      // refused before read_struct, each with its own error.
      if (v->payload == nullptr) return std::unexpected(record::unit_given("struct variant"));
      if (!v->payload->is_object())
        return std::unexpected(core::invalid_type(core::describe_json(*v->payload), "struct variant"));
      auto open = record::read_struct(*v->payload, "variant Phase::Open", kOpenFields);
      if (!open) return std::unexpected(std::move(open).error());
      return Phase(std::move(*open));
    }
    // Takes index 2, Finished. A phase added to kPhaseNames would also land here until it has a
    // case of its own.
    default: {
      if (v->payload == nullptr) return std::unexpected(record::unit_given("newtype variant"));
      auto outcome = read_run_outcome(*v->payload);
      if (!outcome) return std::unexpected(std::move(outcome).error());
      return Phase(Phase::Finished{std::move(*outcome)});
    }
  }
}

// The keys are edge indexes as text and the values are names. A node without entries gives an
// empty object rather than null.
Json in_res_to_json(const std::map<std::size_t, EdgeRes>& entries) {
  Json node = Json::object();
  for (const auto& [edge, res] : entries) node[std::to_string(edge)] = std::string(edge_res_name(res));
  return node;
}

namespace {

// The entries stand in byte order of their keys, which callers of state_form_members rely on.
// "in_res" comes before "inbox" because "_" sorts before "b". The lambdas capture nothing, so they
// convert to the plain function pointer in StateFormMember. A writer that returns nullopt leaves
// its key out, while one that returns Json(nullptr) writes the key with null.
constexpr std::array<StateFormMember, 26> kMembers{{
    {"abstract_flows",
     [](const S& s) -> FormMember { return form_object(s.abstract_flows, abstract_flow_to_json); }},
    {"announced_asks",
     [](const S& s) -> FormMember {
       // The ids come from a set, so they are written sorted, whatever order they were announced
       // in.
       return form_array(s.announced_asks, [](const std::string& id) { return Json(id); });
     }},
    {"attempt", [](const S& s) -> FormMember { return numbers(s.attempt); }},
    {"attempt_base", [](const S& s) -> FormMember { return numbers(s.attempt_base); }},
    {"cancel",
     [](const S& s) -> FormMember {
       // An array of by and reason, in the order read_cancel expects them.
       return s.cancel ? Json::array({s.cancel->first, s.cancel->second}) : Json(nullptr);
     }},
    {"clock_ms", [](const S& s) -> FormMember { return Json(s.clock_ms); }},
    {"context", [](const S& s) -> FormMember { return s.context.json(); }},
    {"edge_fired", [](const S& s) -> FormMember { return numbers(s.edge_fired); }},
    {"elapsed_ms", [](const S& s) -> FormMember { return Json(s.elapsed_ms); }},
    {"exhausted",
     [](const S& s) -> FormMember { return s.exhausted ? budget_axis_to_json(*s.exhausted) : Json(nullptr); }},
    {"failed",
     [](const S& s) -> FormMember {
       // A failure of node 4 with detail "x" is written as [4, "x"], which read_failed takes apart
       // again.
       return s.failed ? Json::array({s.failed->first, s.failed->second}) : Json(nullptr);
     }},
    {"folds", [](const S& s) -> FormMember { return s.folds != 0 ? FormMember(Json(s.folds)) : std::nullopt; }},
    {"in_res", [](const S& s) -> FormMember { return form_array(s.in_res.nodes(), in_res_to_json); }},
    {"inbox",
     [](const S& s) -> FormMember {
       // An empty inbox drops the key. Otherwise the messages are written in the order the vector
       // holds them, which is part of the state, unlike the sorted maps and sets.
       return s.inbox.empty() ? std::nullopt : FormMember(form_array(s.inbox, [](const Json& m) { return m; }));
     }},
    {"inputs_seen",
     [](const S& s) -> FormMember { return s.inputs_seen != 0 ? FormMember(Json(s.inputs_seen)) : std::nullopt; }},
    {"node_gen", [](const S& s) -> FormMember { return numbers(s.node_gen); }},
    {"node_state",
     [](const S& s) -> FormMember {
       // States are written by name and not by number, so a checkpoint does not depend on the
       // numeric values of the enum.
       return form_array(s.node_state, [](NodeState st) { return Json(std::string(node_state_name(st))); });
     }},
    {"paused_at", [](const S& s) -> FormMember { return opt_number(s.paused_at); }},
    {"pending_asks", [](const S& s) -> FormMember { return form_object(s.pending_asks, pending_ask_to_json); }},
    {"phase", [](const S& s) -> FormMember { return phase_to_json(s.phase); }},
    {"run_id", [](const S& s) -> FormMember { return Json(s.run_id); }},
    {"send_tasks",
     [](const S& s) -> FormMember {
       return s.send_tasks.empty() ? std::nullopt : FormMember(form_object(s.send_tasks, send_task_to_json));
     }},
    {"spawn_counter",
     [](const S& s) -> FormMember {
       if (s.spawn_counter.empty()) return std::nullopt;
       // Only an empty map drops the key; a counter of 0 inside a map that has entries is still
       // written.
       return form_object(s.spawn_counter, [](std::uint32_t n) { return Json(n); });
     }},
    {"spent", [](const S& s) -> FormMember { return spent_to_json(s.spent); }},
    {"superstep", [](const S& s) -> FormMember { return Json(s.superstep); }},
    {"wall_open", [](const S& s) -> FormMember { return opt_number(s.wall_open); }},
}};

}  // namespace

// The span covers a constant with static storage, so it stays valid for as long as the program
// runs.
std::span<const StateFormMember> state_form_members() { return kMembers; }

// The loop tests whether a member is present, not what it holds, so a null such as an unset
// "cancel" is kept and only a nullopt member is skipped.
Json scheduler_state_to_json(const SchedulerState& s) {
  Json out = Json::object();
  for (const StateFormMember& member : kMembers)
    if (FormMember value = member.write(s)) out[std::string(member.key)] = std::move(*value);
  return out;
}

// Checks the form and the type of each member by kSchedulerStateFields. A caller that means to
// step the state should go through state_for_plan, which also checks it against the plan.
JsonResult<SchedulerState> read_scheduler_state(const BufferedJson& value) {
  return record::read_struct(value, "SchedulerState", kSchedulerStateFields);
}

// Converts to the buffered form and uses the reader above, so both overloads accept the same
// states.
JsonResult<SchedulerState> read_scheduler_state(const Json& value) {
  return read_scheduler_state(BufferedJson::from_json(value));
}

}  // namespace kelno::run_core
