/*
 * Tells how a run ended from its own machinery observations, walked newest first. recorded_outcome
 * looks at the newest one alone, while outcome_records goes through them all and counts. Both rely
 * on each_run_observation, whose visitor decides by its return value whether the walk goes on.
 */
#include "run/journal/recorded_outcome.hpp"

#include "core/grain/grain_type.hpp"
#include "core/record/deserialized_grain.hpp"
#include "run/manifest/persist.hpp"
#include "store/edges/run_reads.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {

namespace {

// Visits the run's own machinery observations, newest first, a page at a
// time, until `visit` answers false or none is left.
template <typename Visit>
core::Result<void> each_run_observation(store::Kelno& store, std::string_view run_id, std::uint64_t page_size,
                                        Visit&& visit) {
  std::optional<std::int64_t> before;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains_of_kind_newest(store, manifest::kHarnessNs, run_id,
                                                          core::GrainType::Observation, before, page_size));
    for (const store::RunGrain& g : page) {
      // Set before the filter, so a page of passed-over records still moves the walk back.
      before = g.seq;
      auto record = store::machinery_record(g.grain);
      if (!record || record->run_id != run_id) continue;
      if (!visit(g.grain)) return {};
    }
    if (page.size() < page_size) return {};
  }
}

bool is_outcome(const core::DeserializedGrain& grain) {
  return grain.get_str("observation_kind") == std::optional<std::string_view>("run_outcome");
}

}  // namespace

core::Result<std::optional<std::string>> recorded_outcome(store::Kelno& store, std::string_view run_id) {
  std::optional<std::string> outcome;
  auto newest_only = [&](const core::DeserializedGrain& grain) {
    // A record without an object gives an empty label, which still differs from none.
    if (is_outcome(grain)) outcome = std::string(grain.get_str("object").value_or(""));
    // Stops even when the record is no outcome, so an older outcome behind it is not reported.
    return false;
  };
  KELNO_TRY_VOID(each_run_observation(store, run_id, 16, newest_only));
  return outcome;
}

core::Result<std::uint64_t> outcome_records(store::Kelno& store, std::string_view run_id) {
  std::uint64_t count = 0;
  auto count_outcomes = [&](const core::DeserializedGrain& grain) {
    if (is_outcome(grain)) ++count;
    return true;
  };
  KELNO_TRY_VOID(each_run_observation(store, run_id, 64, count_outcomes));
  return count;
}

}  // namespace kelno::run::journal
