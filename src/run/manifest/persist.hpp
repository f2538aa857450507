#pragma once
// A run's manifest kept in the memory itself, so every later verb on the run
// loads exactly the configuration it started with:
//
//   grain           kind   namespace       created_at  content
//   run input       State  the input ns    0           context = input, extra run_id
//   (only when an input namespace is given)
//   manifest        State  agent:harness   0           context = {"kelno_run": manifest}
//   link            Fact   agent:harness   now         run:<id> mg:harness <manifest hex>,
//                                                      extra run_id, run_ns (when not empty),
//                                                      and for a subgraph child parent_run,
//                                                      parent_node, parent_attempt
//
// The fixed creation time makes equal manifests one grain with one address;
// persisting again adds only a new link. The link is stamped with the write
// time unless the caller gives its run's clock reading. The grains are
// addressed before any is written and stored in one transaction (with a
// start's claim of its id), so a write cut short leaves all of them or none:
// never a claimed id without its manifest, nor a manifest whose input is
// missing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/grain/fact.hpp"
#include "core/grain/state.hpp"
#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run_core/run_error.hpp"

namespace kelno::store {
class Kelno;
struct MetaChanges;
}

namespace kelno::run::manifest {

inline constexpr std::string_view kHarnessNs = "agent:harness";
inline constexpr std::string_view kHarnessRelation = "mg:harness";

// The meta row that claims a run id for the one start (or fork) that may
// write its manifest.
std::string run_claim_key(std::string_view run_id);

// With an input namespace the input is stored apart and the stored manifest
// carries `input_ref` instead (the caller's manifest is left as it is).
// Result: (manifest grain address, link fact address).
core::Result<std::pair<core::Hash, core::Hash>> persist_with_input(const RunManifest& manifest, store::Kelno& store,
                                                                   std::string_view run_ns,
                                                                   const std::optional<std::string>& input_ns,
                                                                   const std::optional<ParentLink>& parent = {},
                                                                   std::optional<std::int64_t> link_created_at = {});

// The manifest State and its link as persist_with_input stores them (no
// input namespace), built but not written: for a caller that writes them
// in one transaction with records of its own (a fork's).
struct ManifestGrains {
  core::State config;
  core::Fact link;
};
core::Result<ManifestGrains> manifest_grains(const RunManifest& manifest, std::string_view run_ns,
                                             const std::optional<ParentLink>& parent = {},
                                             std::optional<std::int64_t> link_created_at = {});

// Everything a run's start stores, addressed before any of it is written:
// the input (only with an input namespace, the manifest naming it in
// `input_ref`), the manifest State and its link.
struct StartGrains {
  std::optional<core::State> input;
  ManifestGrains manifest;
};
core::Result<StartGrains> start_grains(const RunManifest& manifest, std::string_view run_ns,
                                       const std::optional<std::string>& input_ns,
                                       const std::optional<ParentLink>& parent = {},
                                       std::optional<std::int64_t> link_created_at = {});

// Stores them in one transaction with `meta` (a start's claim of its id);
// a grain already stored is not written again. None, and nothing written,
// when the claim's row is there already. Result: (manifest grain address,
// link fact address).
core::Result<std::optional<std::pair<core::Hash, core::Hash>>> write_start(store::Kelno& store, StartGrains& grains,
                                                                          const store::MetaChanges& meta);

// A stored State's `context`, or `context_data` when it has none.
const core::Json* stored_context(const core::DeserializedGrain& grain);

// A run's manifest and the namespace the same machinery link names, the one
// the run acts in (empty when the link names none).
struct LoadedRun {
  RunManifest manifest;
  std::string run_ns;
  core::Hash config;  // the manifest grain the link names
  // Written only for children started since links named their parent.
  std::optional<ParentLink> parent;
};

// Follows the run's current machinery link (never a host's head) to its
// manifest and refills the input from its input grain.
run_core::RunResult<LoadedRun> load_run(store::Kelno& store, std::string_view run_id);
// Whether a load_run failure says only that no run has the id (no manifest
// link at all); any other failure to read a run must not let a start or a
// fork take its id.
bool no_such_run(const run_core::RunError& error);

// Whether a runner bound to `ns` may act on the run whose machinery link
// names `run_ns`: RUN-E012 for another namespace, and for a link naming
// none (it says nothing of whose run it is, so it is refused, never passed).
run_core::RunResult<void> check_run_owner(std::string_view run_id, std::string_view run_ns, std::string_view ns);

// load_run's manifest.
run_core::RunResult<RunManifest> load(store::Kelno& store, std::string_view run_id);

}  // namespace kelno::run::manifest
