/*
 * Builds the list of an evaluation set's runs from the grains in the harness namespace and
 * computes named figures from a single run. eval_runs first indexes the spend observations by run
 * id, then walks the facts and attaches the spend with the same id. run_value and EvalRun::tokens
 * work on a finished run alone and read no grains. For tokens, dollars and wall time both prefer
 * the run's own object and fall back on the spend through own_or_spend.
 */
#include "loop/eval/eval_runs.hpp"

#include <algorithm>
#include <limits>

#include "core/json/json_reader.hpp"

namespace kelno::loop::eval {
namespace {

constexpr std::string_view kHarness = "agent:harness";

// A non-negative JSON integer; floats and negatives are not counts.
std::optional<std::uint64_t> count_of(const core::Json& value) {
  // Unsigned is tested first so that a count above the signed 64-bit maximum is read whole; the
  // signed branch then takes a 5 held as signed and refuses -1.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> count_member(const core::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return count_of(*it);
}

// The object's own key when present (a non-count there gives none), else
// the spend's figure.
std::optional<std::uint64_t> own_or_spend(const EvalRun& run, std::string_view key,
                                          std::uint64_t RunSpend::*member) {
  if (run.fields.contains(key)) return count_member(run.fields, key);
  if (!run.spend) return std::nullopt;
  return (*run.spend).*member;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // The builtin returns true on overflow, and the sum is then held at the maximum instead of
  // wrapping round to a small number.
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

std::optional<std::uint64_t> EvalRun::tokens() const {
  auto in = own_or_spend(*this, "input_tokens", &RunSpend::input_tokens);
  auto out = own_or_spend(*this, "output_tokens", &RunSpend::output_tokens);
  // The two halves are looked up separately, so one may come from the object and the other from
  // the spend. If either is missing there is no total, not a partial one.
  if (!in || !out) return std::nullopt;
  return saturating_add(*in, *out);
}

LoopResult<std::vector<EvalRun>> eval_runs(const SubstrateRead& substrate, std::string_view evalset_hash,
                                           std::optional<std::int64_t> since_ms) {
  const std::string subject = "evalset:" + std::string(evalset_hash);
  GrainQuery facts_query;
  facts_query.since_ms = since_ms;
  facts_query.skip_derived_sources = true;
  auto facts = substrate.grains_of_type("fact", kHarness, facts_query);
  if (!facts) return std::unexpected(facts.error());

  // A failing spend read leaves every run without spend.
  std::map<std::string, RunSpend> spends;
  // Unlike the fact query this one sets no since_ms: a spend is matched by run id alone, so a time
  // bound could part a run from its spend.
  GrainQuery spend_query;
  spend_query.skip_derived_sources = true;
  if (auto observations = substrate.grains_of_type("observation", kHarness, spend_query)) {
    for (const GrainRecord& g : *observations) {
      if (g.str_field("observation_kind") != std::optional<std::string_view>("run_outcome")) continue;
      auto run_id = g.str_field("run_id");
      if (!run_id) continue;
      auto in = count_member(g.fields, "spent_input_tokens");
      auto out = count_member(g.fields, "spent_output_tokens");
      auto usd = count_member(g.fields, "spent_usd_micros");
      auto wall = count_member(g.fields, "spent_wall_ms");
      // All four figures or nothing: a zero in a stored RunSpend is therefore a recorded zero,
      // never a missing figure.
      if (!in || !out || !usd || !wall) continue;
      // When several observations name the same run, the last one in the order returned replaces
      // the others.
      spends[std::string(*run_id)] = RunSpend{*in, *out, *usd, *wall};
    }
  }

  std::vector<EvalRun> runs;
  for (const GrainRecord& g : *facts) {
    if (g.str_field("relation") != std::optional<std::string_view>("mg:eval_run")) continue;
    if (g.str_field("subject") != std::optional<std::string_view>(subject)) continue;
    auto object_text = g.str_field("object");
    if (!object_text) continue;
    auto object = core::parse_json(*object_text);
    if (!object || !object->is_object()) continue;
    auto run_id = object->find("run_id");
    if (run_id == object->end() || !run_id->is_string()) continue;
    auto passed = count_member(*object, "passed");
    auto failed = count_member(*object, "failed");
    if (!passed || !failed) continue;
    EvalRun run;
    run.run_id = run_id->get<std::string>();
    // The spend is copied, not taken out of the map, so two facts with the same run id both get
    // it; such facts stay two runs.
    if (auto it = spends.find(run.run_id); it != spends.end()) run.spend = it->second;
    run.passed = *passed;
    run.failed = *failed;
    // This move has to follow the reads above, since run_id is an iterator into the object.
    run.fields = std::move(*object);
    run.created_at_ms = g.created_at_ms;
    runs.push_back(std::move(run));
  }
  std::ranges::stable_sort(runs, [](const EvalRun& a, const EvalRun& b) {
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
    return a.run_id < b.run_id;
  });
  return runs;
}

std::optional<double> run_value(const EvalRun& run, std::string_view field) {
  const auto usd_micros = [&] { return own_or_spend(run, "usd_micros", &RunSpend::usd_micros); };
  const std::uint64_t total = saturating_add(run.passed, run.failed);
  // The fixed names are tested before the object's own keys, so a harness key called "total" or
  // "error_rate" cannot replace the computed value.
  if (field == "usd") {
    auto micros = usd_micros();
    if (!micros) return std::nullopt;
    return static_cast<double>(*micros) / 1000000.0;
  }
  if (field == "total") return static_cast<double>(total);
  if (field == "passed") return static_cast<double>(run.passed);
  if (field == "failed") return static_cast<double>(run.failed);
  if (field == "tokens") {
    auto t = run.tokens();
    if (!t) return std::nullopt;
    return static_cast<double>(*t);
  }
  if (field == "effects") {
    auto e = count_member(run.fields, "effects");
    if (!e) return std::nullopt;
    return static_cast<double>(*e);
  }
  if (field == "wall_ms") {
    auto w = own_or_spend(run, "wall_ms", &RunSpend::wall_ms);
    if (!w) return std::nullopt;
    return static_cast<double>(*w);
  }
  // With 3 passed and 1 failed this gives 0.25; a run without cases has no rate, which also avoids
  // dividing by zero.
  if (field == "error_rate") {
    if (total == 0) return std::nullopt;
    return static_cast<double>(run.failed) / static_cast<double>(total);
  }
  // For example, 1500000 micros over 3 passes give 0.5 dollars per pass.
  if (field == "cost_per_pass") {
    if (run.passed == 0) return std::nullopt;
    auto micros = usd_micros();
    if (!micros) return std::nullopt;
    return static_cast<double>(*micros) / 1000000.0 / static_cast<double>(run.passed);
  }
  // Here fractions and negative numbers are accepted, unlike in the counts above.
  auto it = run.fields.find(field);
  if (it == run.fields.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace kelno::loop::eval
