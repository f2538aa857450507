/*
 * Converts measured outcomes, their cost readings and the map of outcome lists to and from JSON.
 * Each record has a field table for reading and two written forms, one sorted by key and one in a
 * fixed display order. For OutcomeResult both forms come from a single template, so they cannot
 * drift apart in which members they show; CostRead has a separate writer for each. The map readers
 * and writers work on whole lists and use the sorted form.
 */
#include "loop/records/outcome.hpp"

#include <array>

#include "core/json/json_extract.hpp"

namespace kelno::loop {

JsonResult<CostRead> CostRead::from_json(const BufferedJson& value) {
  using C = CostRead;
  using rec::Missing;
  // Only baseline and current may be missing; a cost reading without a field, ratio or status is
  // refused.
  static constexpr std::array fields = {
      rec::field<&C::field, rec::read_string>("field"),
      rec::field<&C::max_increase_ratio, read_f64>("max_increase_ratio"),
      rec::field<&C::baseline, read_opt_f64>("baseline", Missing::Absent),
      rec::field<&C::current, read_opt_f64>("current", Missing::Absent),
      rec::field<&C::status, rec::read_string>("status"),
  };
  return rec::read_struct(value, "CostRead", fields);
}

Json CostRead::to_json() const {
  Json out = Json::object();
  out["field"] = field;
  out["max_increase_ratio"] = float_value(max_increase_ratio);
  // An unset number leaves no key at all, so it stays distinct from a set number that is not
  // finite, which float_value writes as null.
  if (baseline) out["baseline"] = float_value(*baseline);
  if (current) out["current"] = float_value(*current);
  out["status"] = status;
  return out;
}

// Has to list the same members as to_json, under the same conditions. The statements here also fix
// the order in which the keys appear.
OrderedJson CostRead::to_ordered_json() const {
  OrderedJson out = OrderedJson::object();
  out["field"] = field;
  out["max_increase_ratio"] = float_ordered(max_increase_ratio);
  if (baseline) out["baseline"] = float_ordered(*baseline);
  if (current) out["current"] = float_ordered(*current);
  out["status"] = status;
  return out;
}

JsonResult<std::optional<CostRead>> read_opt_cost(const BufferedJson& value) {
  return rec::read_optional<CostRead::from_json>(value);
}

JsonResult<OutcomeResult> OutcomeResult::from_json(const BufferedJson& value) {
  using O = OutcomeResult;
  using rec::Missing;
  static constexpr auto opt_text = rec::read_optional<rec::read_string>;
  // Five entries up to verdict and the final measured_at_ms are required. The ones between may be
  // missing, so a result with just those six keys reads.
  static constexpr std::array fields = {
      rec::field<&O::rec_hash, rec::read_string>("rec_hash"),
      rec::field<&O::metric, rec::read_string>("metric"),
      rec::field<&O::baseline, read_f64>("baseline"),
      rec::field<&O::current, read_f64>("current"),
      rec::field<&O::verdict, rec::read_string>("verdict"),
      rec::field<&O::baseline_kind, rec::read_string>("baseline_kind", Missing::Default),
      rec::field<&O::baseline_run_id, opt_text>("baseline_run_id", Missing::Absent),
      rec::field<&O::best_before, read_opt_f64>("best_before", Missing::Absent),
      rec::field<&O::tolerance, read_f64>("tolerance", Missing::Default),
      rec::field<&O::current_run_id, opt_text>("current_run_id", Missing::Absent),
      rec::field<&O::cost, read_opt_cost>("cost", Missing::Absent),
      rec::field<&O::horizon_ms, rec::read_i64>("horizon_ms", Missing::Default),
      rec::field<&O::checkpoint, read_opt_checkpoint>("checkpoint", Missing::Absent),
      rec::field<&O::measured_at_ms, rec::read_i64>("measured_at_ms"),
  };
  return rec::read_struct(value, "OutcomeResult", fields);
}

namespace {

// Builds either tree from the same statements. For OrderedJson their sequence is the order shown,
// so a new member goes in at the place where it should appear; for Json the keys are sorted
// anyway.
template <class J, class Self>
J outcome_tree(const Self& o) {
  constexpr bool ordered = std::is_same_v<J, OrderedJson>;
  // Both branches are compiled for either tree type, and wrapping each in J gives the conditional
  // operator the one common type it needs.
  auto number = [](double v) { return ordered ? J(float_ordered(v)) : J(float_value(v)); };
  J out = J::object();
  out["rec_hash"] = o.rec_hash;
  out["metric"] = o.metric;
  out["baseline"] = number(o.baseline);
  out["current"] = number(o.current);
  out["verdict"] = o.verdict;
  // An empty kind counts as not given and is left out, and the reader accepts the missing key.
  if (!o.baseline_kind.empty()) out["baseline_kind"] = o.baseline_kind;
  if (o.baseline_run_id) out["baseline_run_id"] = *o.baseline_run_id;
  if (o.best_before) out["best_before"] = number(*o.best_before);
  // Zero is the value a missing key stands for, so it is not written; -0.0 compares equal to 0.0
  // and is dropped too. NaN compares unequal and is written.
  if (o.tolerance != 0.0) out["tolerance"] = number(o.tolerance);
  if (o.current_run_id) out["current_run_id"] = *o.current_run_id;
  if (o.cost) {
    // The choice is made at compile time, so each instantiation calls only the nested writer that
    // matches its own tree.
    if constexpr (ordered) {
      out["cost"] = o.cost->to_ordered_json();
    } else {
      out["cost"] = o.cost->to_json();
    }
  }
  out["horizon_ms"] = o.horizon_ms;
  if (o.checkpoint) {
    if constexpr (ordered) {
      out["checkpoint"] = o.checkpoint->to_ordered_json();
    } else {
      out["checkpoint"] = o.checkpoint->to_json();
    }
  }
  out["measured_at_ms"] = o.measured_at_ms;
  return out;
}

}  // namespace

Json OutcomeResult::to_json() const { return outcome_tree<Json>(*this); }
OrderedJson OutcomeResult::to_ordered_json() const { return outcome_tree<OrderedJson>(*this); }

JsonResult<OutcomeMap> outcome_map_from_json(const BufferedJson& value) {
  auto members = core::expect_object(value);
  if (!members) return std::unexpected(std::move(members).error());
  OutcomeMap out;
  for (const auto& [key, list] : **members) {
    // One result that does not read refuses the whole map, not just its key.
    auto r = rec::read_list<OutcomeResult::from_json>(list);
    if (!r) return std::unexpected(std::move(r).error());
    // A repeated key replaces the earlier list as a whole and the two are not joined: of "a" with
    // one list and "a" again with another, only the second list remains.
    out.insert_or_assign(key, std::move(*r));
  }
  return out;
}

Json outcome_map_json(const OutcomeMap& map) {
  Json out = Json::object();
  for (const auto& [key, list] : map) {
    // Starting from an explicit array writes a key with no outcomes as [], so the key survives a
    // round trip.
    Json arr = Json::array();
    for (const auto& o : list) arr.push_back(o.to_json());
    out[key] = std::move(arr);
  }
  return out;
}

}  // namespace kelno::loop
