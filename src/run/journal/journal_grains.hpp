#pragma once
// The pieces every reader of a run's records shares (`load`, `poll_run`,
// `run_head`, the manifest's link, a drive's stopped exchanges, a trigger's
// duplicate check): paging a run's grains in journal order, only the
// machinery's own, and telling what a grain is.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "run_core/journal_key.hpp"
#include "store/edges/run_reads.hpp"

namespace kelno::run::journal {

// Calls `each` on every record of the run after `cursor` that only the run
// machinery stores (store/write/machinery_record.hpp), 512 grains a page (it
// may take parts out of the grain); returns the cursor of the last grain
// read (`cursor` when none), passed-over grains included.
core::Result<std::int64_t> page_run(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                    std::int64_t cursor,
                                    const std::function<core::Result<void>(store::RunGrain&)>& each);
// The same pass, which `each` may end early by returning false; the cursor
// returned is then that record's.
core::Result<std::int64_t> page_run_while(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                          std::int64_t cursor,
                                          const std::function<core::Result<bool>(store::RunGrain&)>& each);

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

}  // namespace kelno::run::journal
