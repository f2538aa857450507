/*
 * Reads the run's records on from the cursor and stops at the first finished tool record whose key
 * names one of the asks.
 */
#include "run/journal/answers_after.hpp"

#include "core/grain/grain_type.hpp"
#include "run/journal/journal_grains.hpp"

namespace kelno::run::journal {

core::Result<bool> answered_after(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                  const std::set<std::string>& asks, std::int64_t& cursor) {
  // With no asks the store is not read and the cursor stays put.
  if (asks.empty()) return false;
  bool answered = false;
  KELNO_TRY(cursor, page_run_while(store, run_ns, run_id, cursor, [&](store::RunGrain& g) -> core::Result<bool> {
              if (g.grain.grain_type != core::GrainType::Tool) return true;
              // A record without a status counts as completed; a pending one is an intent still
              // waiting for its result, so it is no answer.
              if (g.grain.get_str("status").value_or("completed") == "pending") return true;
              const std::optional<run_core::JournalKey> key = effect_key(g.grain, run_id);
              answered = key && asks.contains(key->tool_call_id());
              return !answered;
            }));
  return answered;
}

}  // namespace kelno::run::journal
