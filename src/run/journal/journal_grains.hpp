#pragma once
// The pieces every reader of a run's records shares (`load`, `poll_run`,
// `run_head`, the manifest's link, a drive's stopped exchanges, a trigger's
// duplicate check): paging a run's grains in journal order, only the
// machinery's own, and telling what a grain is.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "run/journal/journal_view.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/outcome.hpp"
#include "store/edges/run_reads.hpp"

namespace kelno::run::journal {

inline constexpr std::uint64_t kJournalPage = 512;

// Calls `each` on every record of the run after `cursor` that only the run
// machinery stores (store/write/machinery_record.hpp), `page_grains` grains
// a page (it may take parts out of the grain); returns the cursor of the
// last grain read (`cursor` when none), passed-over grains included.
core::Result<std::int64_t> page_run(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                    std::int64_t cursor,
                                    const std::function<core::Result<void>(store::RunGrain&)>& each,
                                    std::uint64_t page_grains = kJournalPage);
// The same pass, which `each` may end early by returning false; the cursor
// returned is then that record's.
core::Result<std::int64_t> page_run_while(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                          std::int64_t cursor,
                                          const std::function<core::Result<bool>(store::RunGrain&)>& each,
                                          std::uint64_t page_grains = kJournalPage);

// Reads the run's records into `view` as `load` does (checkpoint rows in
// order, inputs, pause state, `last_seq`), handing every other record to
// `effect`, which may take parts out of it. `view.entries` is left to
// `effect`.
core::Result<void> load_records(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                std::uint64_t page_grains, JournalView& view,
                                const std::function<void(core::DeserializedGrain&)>& effect);

// Merges one effect record into the entries as `load` does (see
// journal_view.hpp); a record of no effect is passed over.
void merge_effect(std::map<run_core::JournalKey, JournalEntry>& entries, const core::DeserializedGrain& g,
                  std::string_view run_id);

bool is_checkpoint(const core::DeserializedGrain& g);
bool is_input(const core::DeserializedGrain& g);

// What a checkpoint grain stores of the scheduler state: the whole state,
// or the patch from the state of the checkpoint it derives from (`base`).
// VAL-E001 when it carries no context, neither form, or a patch without a
// checkpoint to derive from.
struct StoredCheckpoint {
  const core::Json* value = nullptr;
  bool patch = false;
  std::optional<core::Hash> base;
};
core::Result<StoredCheckpoint> stored_checkpoint(const core::DeserializedGrain& g);

// The journal key of an effect grain; none for a grain without node or
// task path.
std::optional<run_core::JournalKey> effect_key(const core::DeserializedGrain& g, std::string_view run_id);

// What a result record says of its outcome: a failure whole; a success's
// usage, and the text its value is read from (none when it holds no text).
run_core::EffectOutcome::Failure failure_of(const core::DeserializedGrain& g);
run_core::EffectUsage success_usage(const core::DeserializedGrain& g);
std::optional<std::string_view> success_text(const core::DeserializedGrain& g);
// The value of a success's text: JSON null for none or one that does not
// parse.
core::Json success_value(std::optional<std::string_view> text);

}  // namespace kelno::run::journal
