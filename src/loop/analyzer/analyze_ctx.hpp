#pragma once
// What one pass lends an analyzer for one call of `analyze`. Everything is
// borrowed for that call only; an analyzer keeps none of it. Time is read
// from `now_ms` alone.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loop/analyzer/outcome_input.hpp"
#include "loop/analyzer/param_spec.hpp"
#include "loop/decide/decider.hpp"
#include "loop/records/grain_record.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

struct AnalyzeCtx {
  // Absent on a full sweep and before the loop first ran.
  std::optional<std::int64_t> watermark_ms;
  const SubstrateRead& substrate;
  const ParamMap& params;
  // The host's namespace limit for this analyzer; empty means no limit.
  std::span<const std::string> namespaces;
  std::span<const OutcomeInput> outcomes;
  // Address of each grain an applied recommendation created → the verdict
  // of that recommendation's latest measured outcome, or "unmeasured".
  const std::map<std::string, std::string>& verdicts;
  std::int64_t now_ms = 0;
  const Decider* decider = nullptr;

  // Grains of one type under the namespace limit: one unscoped read when
  // there is no limit, else one read per namespace in the configured order,
  // appended without deduplication. The first failing read fails the whole
  // call and nothing gathered before it is returned.
  LoopResult<std::vector<GrainRecord>> grains_of_type(std::string_view grain_type, const GrainQuery& query) const;

  // The configured namespace when exactly one is configured; telemetry and
  // heads reads are narrowed only then.
  std::optional<std::string_view> single_namespace() const;

  // The parameter when it has the type asked for (an integer that fits; any
  // number, integers converted; a string), else 0, 0.0 or "".
  std::int64_t param_i64(std::string_view name) const;
  double param_f64(std::string_view name) const;
  std::string param_str(std::string_view name) const;
};

}  // namespace kelno::loop
