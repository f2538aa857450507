/*
 * Converts run outcomes to JSON, back again and to a readable text, and names the small enums used
 * by the records. In JSON, Completed is a bare string and the other outcomes are objects whose one
 * key names the alternative. Reading looks the name up in kOutcomeNames, then passes the payload
 * to read_payload with that alternative's field table. For the edge and effect enums, the name
 * function and the reader share one table, so the two directions agree.
 */
#include "run_core/outcome.hpp"

#include <array>

#include "core/json/debug_quote.hpp"
#include "run_core/record/record_reader.hpp"

namespace kelno::run_core {
namespace {

using core::BufferedJson;
using core::Json;
using core::JsonResult;
using record::Field;
using record::field;

// The positions are the case numbers in read_run_outcome, so reordering the names would read one
// outcome as another: "Failed" is index 2 and must meet case 2.
constexpr std::array<std::string_view, 5> kOutcomeNames{"Completed", "Stalled", "Failed", "Canceled",
                                                        "BudgetExhausted"};
// The name functions index these three tables by enumerator value, so the entries must keep the
// enumerators' order.
constexpr std::array<std::string_view, 4> kEdgeOutcomeNames{"Fired", "CondFalse", "CycleExhausted", "DeadPath"};
constexpr std::array<std::string_view, 2> kEdgeResNames{"Fired", "Dead"};
constexpr std::array<std::string_view, 2> kEffectKindNames{"Tool", "Llm"};

using O = RunOutcome;
constexpr std::array<Field<O::Stalled>, 1> kStalledFields{field<&O::Stalled::node, record::read_string>("node")};
constexpr std::array<Field<O::Failed>, 2> kFailedFields{field<&O::Failed::node, record::read_string>("node"),
                                                        field<&O::Failed::detail, record::read_string>("detail")};
constexpr std::array<Field<O::Canceled>, 2> kCanceledFields{
    field<&O::Canceled::by, record::read_string>("by"), field<&O::Canceled::reason, record::read_string>("reason")};
constexpr std::array<Field<O::BudgetExhausted>, 1> kBudgetFields{
    field<&O::BudgetExhausted::axis, read_budget_axis>("axis")};

// T is deduced from the field table, so the table passed in decides both the keys read and the
// alternative built. The name goes only into the label given to read_struct.
template <class T, std::size_t N>
JsonResult<RunOutcome> read_payload(const BufferedJson* payload, std::string_view name,
                                    const std::array<Field<T>, N>& fields) {
  // An outcome with fields cannot come from its name alone, and the payload is dereferenced right
  // after this.
  if (payload == nullptr) return std::unexpected(record::unit_given("struct variant"));
  auto r = record::read_struct(*payload, std::string("variant RunOutcome::") + std::string(name), fields);
  if (!r) return std::unexpected(std::move(r).error());
  return RunOutcome(std::move(*r));
}

// Wraps the fields under the outcome's name, for instance {"Stalled": {"node": "a"}}.
Json tagged(std::string_view name, Json fields) {
  Json out = Json::object();
  out[std::string(name)] = std::move(fields);
  return out;
}

}  // namespace

Json run_outcome_to_json(const RunOutcome& outcome) {
  // std::visit needs a call for each alternative, so a new outcome does not compile until it is
  // handled here and in run_outcome_text.
  struct Visitor {
    Json operator()(const O::Completed&) const { return "Completed"; }
    Json operator()(const O::Stalled& v) const { return tagged("Stalled", {{"node", v.node}}); }
    Json operator()(const O::Failed& v) const {
      return tagged("Failed", {{"node", v.node}, {"detail", v.detail}});
    }
    Json operator()(const O::Canceled& v) const { return tagged("Canceled", {{"by", v.by}, {"reason", v.reason}}); }
    Json operator()(const O::BudgetExhausted& v) const {
      return tagged("BudgetExhausted", {{"axis", budget_axis_to_json(v.axis)}});
    }
  };
  return std::visit(Visitor{}, outcome.value);
}

JsonResult<RunOutcome> read_run_outcome(const BufferedJson& value) {
  auto v = record::read_variant(value, kOutcomeNames);
  if (!v) return std::unexpected(std::move(v).error());
  switch (v->index) {
    case 0:
      // Completed has no fields, so a missing payload and an explicit null both pass, while any
      // other payload is a type error.
      if (v->payload != nullptr && !v->payload->is_null())
        return std::unexpected(core::invalid_type(core::describe_json(*v->payload), "unit variant"));
      return RunOutcome(O::Completed{});
    case 1: return read_payload(v->payload, "Stalled", kStalledFields);
    case 2: return read_payload(v->payload, "Failed", kFailedFields);
    case 3: return read_payload(v->payload, "Canceled", kCanceledFields);
    // Stands for index 4, the last of the five names; a sixth name would land here until it got
    // its own case.
    default: return read_payload(v->payload, "BudgetExhausted", kBudgetFields);
  }
}

// Texts that come from the run go through quote_debug, while the budget axis is printed bare
// because it is a fixed name. Nothing here parses this form back; read_run_outcome takes the JSON
// form only.
std::string run_outcome_text(const RunOutcome& outcome) {
  struct Visitor {
    std::string operator()(const O::Completed&) const { return "Completed"; }
    std::string operator()(const O::Stalled& v) const { return "Stalled { node: " + core::quote_debug(v.node) + " }"; }
    std::string operator()(const O::Failed& v) const {
      return "Failed { node: " + core::quote_debug(v.node) + ", detail: " + core::quote_debug(v.detail) + " }";
    }
    std::string operator()(const O::Canceled& v) const {
      return "Canceled { by: " + core::quote_debug(v.by) + ", reason: " + core::quote_debug(v.reason) + " }";
    }
    std::string operator()(const O::BudgetExhausted& v) const {
      return "BudgetExhausted { axis: " + std::string(budget_axis_name(v.axis)) + " }";
    }
  };
  return std::visit(Visitor{}, outcome.value);
}

// The argument must be a declared enumerator, because its value is used directly as the table
// index.
std::string_view edge_outcome_name(EdgeOutcome o) { return kEdgeOutcomeNames[static_cast<std::size_t>(o)]; }
std::string_view edge_res_name(EdgeRes r) { return kEdgeResNames[static_cast<std::size_t>(r)]; }
std::string_view effect_kind_name(EffectKind k) { return kEffectKindNames[static_cast<std::size_t>(k)]; }

JsonResult<EdgeOutcome> read_edge_outcome(const BufferedJson& value) {
  return record::read_unit_enum<EdgeOutcome>(value, kEdgeOutcomeNames);
}
JsonResult<EdgeRes> read_edge_res(const BufferedJson& value) {
  return record::read_unit_enum<EdgeRes>(value, kEdgeResNames);
}
JsonResult<EffectKind> read_effect_kind(const BufferedJson& value) {
  return record::read_unit_enum<EffectKind>(value, kEffectKindNames);
}

}  // namespace kelno::run_core
