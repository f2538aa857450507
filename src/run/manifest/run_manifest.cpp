/*
 * Converts the manifest and its parts to JSON and back. Reading is driven by tables: each entry
 * ties a key to a member, a reader and, where given, a rule for a missing key, and read_struct
 * applies the table. Writing is spelled out by hand in the serialize methods and
 * pinned_tool_to_json, so a new member needs both a table entry and a line in the writer. The
 * written JSON becomes the content of the manifest grain and so decides its address: whether an
 * unset member is written as null or left out is part of the format, and changing it gives equal
 * manifests new addresses.
 */
#include "run/manifest/run_manifest.hpp"

#include <array>

#include "core/json/buffered_json.hpp"
#include "run_core/record/record_reader.hpp"

namespace kelno::run::manifest {
namespace {

using core::BufferedJson;
using core::Json;
using core::JsonResult;
using run_core::record::field;
using run_core::record::Field;
using run_core::record::Missing;
namespace rec = run_core::record;

// Gives the record reader exactly this signature, the form in which opt_u32 and the engine table
// take it as a template argument.
JsonResult<std::uint32_t> read_u32(const BufferedJson& v) { return rec::read_u32(v); }
// These readers deal with the value of a key that is there; what happens when the key itself is
// missing is set by the Missing rule in each table entry.
constexpr auto opt_text = rec::read_optional<rec::read_string>;
constexpr auto opt_json = rec::read_optional<rec::read_json>;
constexpr auto opt_u64 = rec::read_optional<rec::read_u64>;
constexpr auto opt_u32 = rec::read_optional<read_u32>;

// The four entries without a rule are the keys pinned_tool_to_json writes for every pin; the other
// seven are those it leaves out when unset. The array size has to follow the number of entries.
constexpr std::array<Field<PinnedTool>, 11> kPinFields{
    field<&PinnedTool::node, rec::read_string>("node"),
    field<&PinnedTool::tool_hash, rec::read_string>("tool_hash"),
    field<&PinnedTool::tool_name, rec::read_string>("tool_name"),
    field<&PinnedTool::executor, rec::read_string>("executor"),
    field<&PinnedTool::executor_uri, opt_text>("executor_uri", Missing::Default),
    field<&PinnedTool::runtime, opt_text>("runtime", Missing::Default),
    field<&PinnedTool::runtime_limits, opt_json>("runtime_limits", Missing::Default),
    field<&PinnedTool::capabilities, opt_json>("capabilities", Missing::Default),
    field<&PinnedTool::read, opt_json>("read", Missing::Default),
    field<&PinnedTool::ask_kind, opt_text>("ask_kind", Missing::Default),
    field<&PinnedTool::decide, opt_json>("decide", Missing::Default),
};

// The split mirrors BudgetsSpec::serialize: the five Absent keys are written every time, as null
// when unset, and the two Default keys only when set. Moving a budget from one group to the other
// means changing both places.
constexpr std::array<Field<BudgetsSpec>, 7> kBudgetFields{
    field<&BudgetsSpec::max_supersteps, opt_u64>("max_supersteps", Missing::Absent),
    field<&BudgetsSpec::max_tokens, opt_u64>("max_tokens", Missing::Absent),
    field<&BudgetsSpec::max_usd_micros, opt_u64>("max_usd_micros", Missing::Absent),
    field<&BudgetsSpec::max_wall_ms, opt_u64>("max_wall_ms", Missing::Absent),
    field<&BudgetsSpec::max_storage_bytes, opt_u64>("max_storage_bytes", Missing::Absent),
    field<&BudgetsSpec::max_effects, opt_u64>("max_effects", Missing::Default),
    field<&BudgetsSpec::max_tool_calls, opt_u64>("max_tool_calls", Missing::Default),
};

// Provider and model are written for every model pin, the other three only when set.
constexpr std::array<Field<LlmPin>, 5> kLlmFields{
    field<&LlmPin::provider, rec::read_string>("provider"),
    field<&LlmPin::model, rec::read_string>("model"),
    field<&LlmPin::region, opt_text>("region", Missing::Default),
    field<&LlmPin::tag, opt_text>("tag", Missing::Default),
    field<&LlmPin::profile, opt_text>("profile", Missing::Default),
};

// No entry has a Missing rule here or in the next two tables, because the writer puts out such a
// part with all its keys or leaves the whole part out.
constexpr std::array<Field<EnginePin>, 2> kEngineFields{
    field<&EnginePin::version, rec::read_string>("version"),
    field<&EnginePin::scheduler_epoch, read_u32>("scheduler_epoch"),
};

constexpr std::array<Field<DeciderPin>, 2> kDeciderFields{
    field<&DeciderPin::describe, rec::read_string>("describe"),
    field<&DeciderPin::calibrated, rec::read_bool>("calibrated"),
};

constexpr std::array<Field<ForkBase>, 3> kForkFields{
    field<&ForkBase::base_run, rec::read_string>("base_run"),
    field<&ForkBase::base_checkpoint, rec::read_string>("base_checkpoint"),
    field<&ForkBase::base_superstep, rec::read_u64>("base_superstep"),
};

// Each part's table is wrapped in a function of one argument, so that the manifest's table can
// nest it as a list element or an optional value. The text passed along is the type's name for
// read_struct.
JsonResult<PinnedTool> read_pin(const BufferedJson& v) { return rec::read_struct(v, "PinnedTool", kPinFields); }
JsonResult<BudgetsSpec> read_budgets_b(const BufferedJson& v) {
  return rec::read_struct(v, "BudgetsSpec", kBudgetFields);
}
JsonResult<LlmPin> read_llm(const BufferedJson& v) { return rec::read_struct(v, "LlmPin", kLlmFields); }
JsonResult<EnginePin> read_engine(const BufferedJson& v) { return rec::read_struct(v, "EnginePin", kEngineFields); }
JsonResult<DeciderPin> read_decider(const BufferedJson& v) {
  return rec::read_struct(v, "DeciderPin", kDeciderFields);
}
JsonResult<ForkBase> read_fork(const BufferedJson& v) { return rec::read_struct(v, "ForkBase", kForkFields); }

using M = RunManifest;
// Stands after the part readers because it takes them as template arguments. The keys that
// serialize may leave out have the Default rule; `llm_max_tokens` has it too, although it is
// written even when unset.
constexpr std::array<Field<M>, 21> kManifestFields{
    field<&M::run_id, rec::read_string>("run_id"),
    field<&M::plan_hash, rec::read_string>("plan_hash"),
    field<&M::principal, rec::read_string>("principal"),
    field<&M::pinned, rec::read_list<read_pin>>("pinned"),
    field<&M::budgets, read_budgets_b>("budgets"),
    field<&M::ask_ttl_sec, rec::read_optional<rec::read_i64>>("ask_ttl_sec", Missing::Absent),
    field<&M::redaction, rec::read_string>("redaction"),
    field<&M::input, rec::read_json>("input"),
    field<&M::llm_max_tokens, opt_u32>("llm_max_tokens", Missing::Default),
    field<&M::max_effects_per_attempt, opt_u32>("max_effects_per_attempt", Missing::Default),
    field<&M::llm_tool_result_chars, opt_u64>("llm_tool_result_chars", Missing::Default),
    field<&M::llm_context_tokens, opt_u64>("llm_context_tokens", Missing::Default),
    field<&M::reducers, rec::read_text_map<rec::read_string>>("reducers", Missing::Default),
    field<&M::fork_of, rec::read_optional<read_fork>>("fork_of", Missing::Default),
    field<&M::initiator, opt_text>("initiator", Missing::Default),
    field<&M::llm, rec::read_optional<read_llm>>("llm", Missing::Default),
    field<&M::engine, rec::read_optional<read_engine>>("engine", Missing::Default),
    field<&M::input_ref, opt_text>("input_ref", Missing::Default),
    field<&M::harness_ns, opt_text>("harness_ns", Missing::Default),
    field<&M::allow_confirmation_asks, rec::read_bool>("allow_confirmation_asks", Missing::Default),
    field<&M::decider, rec::read_optional<read_decider>>("decider", Missing::Default),
};

// Keeps the key in the output: an unset `max_tokens` becomes "max_tokens": null.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Leaves the key out when there is no value. It tests for presence, not for zero, so a
// `max_effects` of 0 is still written as 0 and stays distinct from an unset one.
template <class T>
void put_if(Json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

}  // namespace

// With nothing set the result is still an object of five keys, each null.
Json BudgetsSpec::serialize() const {
  Json out = Json::object();
  out["max_supersteps"] = nullable(max_supersteps);
  out["max_tokens"] = nullable(max_tokens);
  out["max_usd_micros"] = nullable(max_usd_micros);
  out["max_wall_ms"] = nullable(max_wall_ms);
  out["max_storage_bytes"] = nullable(max_storage_bytes);
  put_if(out, "max_effects", max_effects);
  put_if(out, "max_tool_calls", max_tool_calls);
  return out;
}

// The tool hash is written even when empty, as it is for memory and abstract pins.
// read_pinned_tool is the way back.
Json pinned_tool_to_json(const PinnedTool& p) {
  Json out = Json::object();
  out["node"] = p.node;
  out["tool_hash"] = p.tool_hash;
  out["tool_name"] = p.tool_name;
  out["executor"] = p.executor;
  put_if(out, "executor_uri", p.executor_uri);
  put_if(out, "runtime", p.runtime);
  put_if(out, "runtime_limits", p.runtime_limits);
  put_if(out, "capabilities", p.capabilities);
  put_if(out, "read", p.read);
  put_if(out, "ask_kind", p.ask_kind);
  put_if(out, "decide", p.decide);
  return out;
}

Json RunManifest::serialize() const {
  // The order of the assignments below does not show in the result, since the tree sorts its
  // members by key.
  Json out = Json::object();
  out["run_id"] = run_id;
  out["plan_hash"] = plan_hash;
  out["principal"] = principal;
  Json pins = Json::array();
  // The array keeps the order of the pins, which executors() relies on to give one executor per
  // pin in the same order.
  for (const PinnedTool& p : pinned) pins.push_back(pinned_tool_to_json(p));
  out["pinned"] = std::move(pins);
  out["budgets"] = budgets.serialize();
  out["ask_ttl_sec"] = nullable(ask_ttl_sec);
  out["redaction"] = redaction;
  // Written even when the input is stored apart; it is then null and `input_ref` below names the
  // grain.
  out["input"] = input;
  out["llm_max_tokens"] = nullable(llm_max_tokens);
  put_if(out, "max_effects_per_attempt", max_effects_per_attempt);
  put_if(out, "llm_tool_result_chars", llm_tool_result_chars);
  put_if(out, "llm_context_tokens", llm_context_tokens);
  // An empty map leaves no key, so a manifest without reducers has a single written form.
  if (!reducers.empty()) out["reducers"] = reducers;
  if (fork_of)
    out["fork_of"] = Json{{"base_checkpoint", fork_of->base_checkpoint},
                          {"base_run", fork_of->base_run},
                          {"base_superstep", fork_of->base_superstep}};
  put_if(out, "initiator", initiator);
  // Built apart first, so that region, tag and profile can be left out one by one while the pin as
  // a whole depends only on `llm`.
  if (llm) {
    Json pin = Json{{"model", llm->model}, {"provider", llm->provider}};
    put_if(pin, "region", llm->region);
    put_if(pin, "tag", llm->tag);
    put_if(pin, "profile", llm->profile);
    out["llm"] = std::move(pin);
  }
  if (engine) out["engine"] = Json{{"scheduler_epoch", engine->scheduler_epoch}, {"version", engine->version}};
  put_if(out, "input_ref", input_ref);
  put_if(out, "harness_ns", harness_ns);
  // False is written as no key at all, and the reader's default has to stand for it.
  if (allow_confirmation_asks) out["allow_confirmation_asks"] = true;
  if (decider) out["decider"] = Json{{"calibrated", decider->calibrated}, {"describe", decider->describe}};
  return out;
}

// Gives the manifest as it was stored: where `input_ref` is set, the input stays null until
// resolve_input has run, as load_run makes sure.
JsonResult<RunManifest> RunManifest::deserialize(const Json& value) {
  // The tree holds its members in key order, which is the order they are read in.
  return rec::read_struct(BufferedJson::from_json(value), "RunManifest", kManifestFields);
}

JsonResult<PinnedTool> read_pinned_tool(const Json& value) { return read_pin(BufferedJson::from_json(value)); }
JsonResult<BudgetsSpec> read_budgets(const Json& value) { return read_budgets_b(BufferedJson::from_json(value)); }

// with_engine_pin copies these two values into the manifest, so changing either changes the
// address of manifests pinned from then on; stored ones keep the values they were written with.
EnginePin current_engine() { return EnginePin{"1.12.1", 1}; }

}  // namespace kelno::run::manifest
