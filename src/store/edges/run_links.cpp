/*
 * Pages backwards through one run's Fact grains in the harness namespace, and collects the hashes
 * of those that machinery_record reads as a manifest link naming that same run.
 */
#include "store/edges/run_links.hpp"

#include "store/edges/run_reads.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kHarnessNamespace = "agent:harness";

}  // namespace

core::Result<std::vector<core::Hash>> held_manifest_links(Kelno& store, const std::string& run_id) {
  std::vector<core::Hash> out;
  std::optional<std::int64_t> before;
  for (;;) {
    KELNO_TRY(auto page, run_grains_of_kind_newest(store, kHarnessNamespace, run_id, core::GrainType::Fact, before,
                                                   kRunPageCap));
    for (const RunGrain& g : page) {
      auto record = machinery_record(g.grain);
      if (record && is_manifest_link(*record) && record->run_id == run_id) out.push_back(g.grain.hash);
    }
    if (page.size() < kRunPageCap) return out;
    // The cursor is exclusive, so the next page starts just below this page's oldest row.
    before = page.back().seq;
  }
}

}  // namespace kelno::store
