#include "run/journal/newest_checkpoint.hpp"

#include "core/grain/grain_type.hpp"
#include "store/edges/run_reads.hpp"

namespace kelno::run::journal {

core::Result<std::optional<core::Hash>> newest_checkpoint(store::Kelno& store, std::string_view run_ns,
                                                          std::string_view run_id) {
  // A run's other states (its input) are few: the newest checkpoint is
  // within the first page but for a run that has none.
  constexpr std::uint64_t kPage = 16;
  std::optional<std::int64_t> before;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains_of_kind_newest(store, run_ns, run_id, core::GrainType::State, before, kPage));
    for (const store::RunGrain& g : page) {
      before = g.seq;
      if (g.grain.get_bool("checkpoint") == std::optional(true)) return std::optional(g.grain.hash);
    }
    if (page.size() < kPage) return std::optional<core::Hash>();
  }
}

}  // namespace kelno::run::journal
