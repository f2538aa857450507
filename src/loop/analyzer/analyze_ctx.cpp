/*
 * Answers an analyzer's reads from its borrowed context: grains come from the substrate under the
 * namespace limit, parameters from the params object. The param readers share find_param and
 * report no errors, so a missing name, a wrong type and a stored zero or empty string look alike
 * to the analyzer.
 */
#include "loop/analyzer/analyze_ctx.hpp"

#include <limits>

namespace kelno::loop {

LoopResult<std::vector<GrainRecord>> AnalyzeCtx::grains_of_type(std::string_view grain_type,
                                                                const GrainQuery& query) const {
  if (namespaces.empty()) return substrate.grains_of_type(grain_type, std::nullopt, query);
  std::vector<GrainRecord> out;
  for (const std::string& ns : namespaces) {
    auto part = substrate.grains_of_type(grain_type, ns, query);
    if (!part) return std::unexpected(std::move(part.error()));
    out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  return out;
}

std::optional<std::string_view> AnalyzeCtx::single_namespace() const {
  if (namespaces.size() == 1) return namespaces.front();
  return std::nullopt;
}

namespace {

const core::Json* find_param(const ParamMap& params, std::string_view name) {
  // Parameters that are not a JSON object count as having no entries, so every reader falls back
  // to its zero value.
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::int64_t AnalyzeCtx::param_i64(std::string_view name) const {
  const core::Json* v = find_param(params, name);
  if (v == nullptr) return 0;
  // Tested before the signed case so that a value past the int64 range is caught instead of
  // converted: 9223372036854775808 gives 0, while 9223372036854775807 passes unchanged.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

double AnalyzeCtx::param_f64(std::string_view name) const {
  const core::Json* v = find_param(params, name);
  if (v == nullptr) return 0.0;
  if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<std::int64_t>());
  if (v->is_number_float()) return v->get<double>();
  return 0.0;
}

std::string AnalyzeCtx::param_str(std::string_view name) const {
  const core::Json* v = find_param(params, name);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

}  // namespace kelno::loop
