#pragma once
// A run's manifest kept in the memory itself, so every later verb on the run
// loads exactly the configuration it started with:
//
//   grain           kind   namespace       created_at  content
//   run input       State  the input ns    0           context = input, extra run_id
//   (only when an input namespace is given)
//   manifest        State  agent:harness   0           context = {"kelno_run": manifest}
//   link            Fact   agent:harness   now         run:<id> mg:harness <manifest hex>,
//                                                      extra run_id, run_ns (when not empty)
//
// The fixed creation time makes equal manifests one grain with one address;
// persisting again adds only a new link. The three adds are separate: a
// failure leaves the grains written before it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run_core/run_error.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::manifest {

inline constexpr std::string_view kHarnessNs = "agent:harness";
inline constexpr std::string_view kHarnessRelation = "mg:harness";

// With an input namespace the input is stored apart and the stored manifest
// carries `input_ref` instead (the caller's manifest is left as it is).
// Result: (manifest grain address, link fact address).
core::Result<std::pair<core::Hash, core::Hash>> persist_with_input(const RunManifest& manifest, store::Kelno& store,
                                                                   std::string_view run_ns,
                                                                   const std::optional<std::string>& input_ns);

// A stored State's `context`, or `context_data` when it has none.
const core::Json* stored_context(const core::DeserializedGrain& grain);

// Follows the run's current link to its manifest and refills the input from
// its input grain.
run_core::RunResult<RunManifest> load(store::Kelno& store, std::string_view run_id);

}  // namespace kelno::run::manifest
