/*
 * Converts an AbstractFlow to JSON and back, and builds and splits the text keys that name a flow
 * by node and task. Writing is done by hand in abstract_flow_to_json, while reading is driven by
 * the kFields table, so a new member has to be added to both. The writer leaves out several
 * members at their default value, and the table marks those same members as allowed to be missing.
 */
#include "run_core/abstract_flow.hpp"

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

// The position is the variant index read_need tests: 0 must stay NextTurn.
constexpr std::array<std::string_view, 2> kNeedNames{"NextTurn", "Tools"};

// Reads the two shapes the writer produces for a need that is set: the bare string "NextTurn", or
// an object such as {"Tools":[...]} holding the pending calls.
JsonResult<FlowNeed> read_need(const BufferedJson& value) {
  auto v = record::read_variant(value, kNeedNames);
  if (!v) return std::unexpected(std::move(v).error());
  if (v->index == 0) {
    // A null payload is accepted, so {"NextTurn":null} reads like the bare name; any other payload
    // is a type error.
    if (v->payload != nullptr && !v->payload->is_null())
      return std::unexpected(core::invalid_type(core::describe_json(*v->payload), "unit variant"));
    return FlowNeed(FlowNeed::NextTurn{});
  }
  // Tools has to bring its list of calls; the name alone is refused.
  if (v->payload == nullptr) return std::unexpected(record::unit_given("newtype variant"));
  auto calls = record::read_list<read_pending_tool_call>(*v->payload);
  if (!calls) return std::unexpected(std::move(calls).error());
  return FlowNeed(FlowNeed::Tools{std::move(*calls)});
}

// JSON object keys are text, so the writer stores sequence number 4 under "4" and these readers
// turn it back into a 32-bit number.
constexpr auto read_pending_tools = record::read_number_map<std::uint32_t, read_pending_tool_call>;
constexpr auto read_round_results = record::read_number_map<std::uint32_t, record::read_json>;

// Missing::Default belongs on every member the writer may omit, from last_prompt_tokens to offer;
// without it, a flow written with default values could not be read back. The array size must grow
// with the table.
constexpr std::array<Field<AbstractFlow>, 13> kFields{
    field<&AbstractFlow::messages, record::read_list<record::read_json>>("messages"),
    field<&AbstractFlow::next_effect_seq, record::read_u32>("next_effect_seq"),
    field<&AbstractFlow::pending_tools, read_pending_tools>("pending_tools"),
    field<&AbstractFlow::round_results, read_round_results>("round_results"),
    field<&AbstractFlow::need, record::read_optional<read_need>>("need", Missing::Absent),
    field<&AbstractFlow::unknown_strikes, record::read_u32>("unknown_strikes"),
    field<&AbstractFlow::last_prompt_tokens, record::read_u64>("last_prompt_tokens", Missing::Default),
    field<&AbstractFlow::folding, record::read_optional<read_fold_in_flight>>("folding", Missing::Default),
    field<&AbstractFlow::fold_forced, record::read_bool>("fold_forced", Missing::Default),
    field<&AbstractFlow::folds, record::read_u32>("folds", Missing::Default),
    field<&AbstractFlow::deciding, record::read_optional<read_decide_in_flight>>("deciding", Missing::Default),
    field<&AbstractFlow::decide_fold_tried, record::read_bool>("decide_fold_tried", Missing::Default),
    field<&AbstractFlow::offer, record::read_optional<record::read_json>>("offer", Missing::Default),
};

}  // namespace

// Node 3 with task key "a" gives "3@a"; with an empty task key it gives just "3".
std::string flow_key(std::size_t node, std::string_view task_key) {
  std::string out = std::to_string(node);
  if (!task_key.empty()) {
    out += '@';
    out += task_key;
  }
  return out;
}

std::optional<std::pair<std::size_t, std::string_view>> split_flow_key(std::string_view key) {
  // Splitting at the first '@' is enough because the node part is a decimal number. A task key may
  // itself contain '@': "3@a@b" gives node 3 and task key "a@b".
  const std::size_t at = key.find('@');
  const std::string_view head = key.substr(0, at);
  auto n = record::read_decimal_key(head, std::numeric_limits<std::size_t>::max(), "usize");
  // A head that is not a valid number in range gives none rather than an error.
  if (!n) return std::nullopt;
  // The task key is a view into the argument, so the caller's text must outlive it. Both "3" and
  // "3@" give an empty task key.
  return std::pair{static_cast<std::size_t>(*n), at == std::string_view::npos ? std::string_view{} : key.substr(at + 1)};
}

// Members are assigned in byte order of their names; keep a new one in its place.
Json abstract_flow_to_json(const AbstractFlow& f) {
  Json out = Json::object();
  if (f.decide_fold_tried) out["decide_fold_tried"] = true;
  if (f.deciding) out["deciding"] = decide_in_flight_to_json(*f.deciding);
  if (f.fold_forced) out["fold_forced"] = true;
  if (f.folding) out["folding"] = fold_in_flight_to_json(*f.folding);
  if (f.folds != 0) out["folds"] = f.folds;
  if (f.last_prompt_tokens != 0) out["last_prompt_tokens"] = f.last_prompt_tokens;
  Json messages = Json::array();
  for (const Json& m : f.messages) messages.push_back(m);
  out["messages"] = std::move(messages);
  // An absent need is written as an explicit null, unlike the optional members above, which are
  // left out.
  if (!f.need) {
    out["need"] = nullptr;
  } else if (std::holds_alternative<FlowNeed::NextTurn>(f.need->value)) {
    out["need"] = "NextTurn";
  } else {
    Json calls = Json::array();
    for (const PendingToolCall& c : std::get<FlowNeed::Tools>(f.need->value).calls)
      calls.push_back(pending_tool_call_to_json(c));
    Json need = Json::object();
    need["Tools"] = std::move(calls);
    out["need"] = std::move(need);
  }
  out["next_effect_seq"] = f.next_effect_seq;
  if (f.offer) out["offer"] = *f.offer;
  Json pending = Json::object();
  for (const auto& [seq, call] : f.pending_tools) pending[std::to_string(seq)] = pending_tool_call_to_json(call);
  out["pending_tools"] = std::move(pending);
  Json results = Json::object();
  for (const auto& [seq, value] : f.round_results) results[std::to_string(seq)] = value;
  out["round_results"] = std::move(results);
  out["unknown_strikes"] = f.unknown_strikes;
  return out;
}

// The first argument the table refuses comes back as the error, with no partly filled flow.
JsonResult<AbstractFlow> read_abstract_flow(const BufferedJson& value) {
  return record::read_struct(value, "AbstractFlow", kFields);
}

}  // namespace kelno::run_core
