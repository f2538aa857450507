#include "run/journal/recorded_outcome.hpp"

#include "core/grain/grain_type.hpp"
#include "run/manifest/persist.hpp"
#include "store/edges/run_reads.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {

core::Result<std::optional<std::string>> recorded_outcome(store::Kelno& store, std::string_view run_id) {
  constexpr std::uint64_t kPage = 16;
  std::optional<std::int64_t> before;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains_of_kind_newest(store, manifest::kHarnessNs, run_id,
                                                          core::GrainType::Observation, before, kPage));
    for (const store::RunGrain& g : page) {
      before = g.seq;
      auto record = store::machinery_record(g.grain);
      if (!record || record->run_id != run_id) continue;
      if (g.grain.get_str("observation_kind") != std::optional<std::string_view>("run_outcome")) return std::nullopt;
      return std::optional<std::string>(std::string(g.grain.get_str("object").value_or("")));
    }
    if (page.size() < kPage) return std::optional<std::string>();
  }
}

core::Result<std::uint64_t> outcome_records(store::Kelno& store, std::string_view run_id) {
  constexpr std::uint64_t kPage = 64;
  std::optional<std::int64_t> before;
  std::uint64_t count = 0;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains_of_kind_newest(store, manifest::kHarnessNs, run_id,
                                                          core::GrainType::Observation, before, kPage));
    for (const store::RunGrain& g : page) {
      before = g.seq;
      auto record = store::machinery_record(g.grain);
      if (!record || record->run_id != run_id) continue;
      if (g.grain.get_str("observation_kind") == std::optional<std::string_view>("run_outcome")) ++count;
    }
    if (page.size() < kPage) return count;
  }
}

}  // namespace kelno::run::journal
