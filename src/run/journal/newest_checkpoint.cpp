#include "run/journal/newest_checkpoint.hpp"

#include "core/grain/grain_type.hpp"
#include "run/journal/journal_grains.hpp"

namespace kelno::run::journal {

core::Result<std::optional<store::RunGrain>> newest_checkpoint_grain(store::Kelno& store, std::string_view run_ns,
                                                                     std::string_view run_id) {
  // One at a time: a run's other states (its input) are few, so the newest
  // State row is nearly always the checkpoint, and each row read is decoded
  // whole.
  constexpr std::uint64_t kPage = 1;
  std::optional<std::int64_t> before;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains_of_kind_newest(store, run_ns, run_id, core::GrainType::State, before, kPage));
    for (store::RunGrain& g : page) {
      if (is_checkpoint(g.grain)) return std::optional<store::RunGrain>(std::move(g));
      before = g.seq;
    }
    if (page.size() < kPage) return std::optional<store::RunGrain>();
  }
}

core::Result<std::optional<core::Hash>> newest_checkpoint(store::Kelno& store, std::string_view run_ns,
                                                          std::string_view run_id) {
  KELNO_TRY(std::optional<store::RunGrain> newest, newest_checkpoint_grain(store, run_ns, run_id));
  if (!newest) return std::optional<core::Hash>();
  return std::optional(newest->grain.hash);
}

}  // namespace kelno::run::journal
