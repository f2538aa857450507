/*
 * Turns a run's manifest into grains, writes them together and reads them back by run id.
 * start_grains builds the optional input State and, through manifest_grains, the manifest State
 * and its link Fact; write_start hashes them again and hands those not yet stored to the store
 * along with the caller's meta changes. Reading goes the other way: load_run starts at the link,
 * takes the manifest's address from its object, parses the State and has the input refilled. Both
 * directions share the harness namespace, the relation and the `kelno_run` key, so changing one of
 * them cuts off runs already stored.
 */
#include "run/manifest/persist.hpp"

#include "core/grain/fact.hpp"
#include "core/grain/state.hpp"
#include "core/record/grain_writer.hpp"
#include "run/err_run.hpp"
#include "run/journal/journal_grains.hpp"
#include "run/journal/machinery_head.hpp"
#include "run/manifest/resolve.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/write_versions.hpp"

namespace kelno::run::manifest {
namespace {

using core::Json;
using run_core::RunError;

// Between two calls only the context, the namespace and the principal differ. That is what lets
// write_start find an equal grain already in the store; a clock reading in here would make each
// attempt a new grain.
core::State harness_state(Json context, std::string ns, const std::string& principal) {
  core::State state(std::move(context));
  state.common().namespace_ = std::move(ns);
  state.common().created_at = 0;
  state.common().confidence = 1.0;
  state.common().author_did = principal;
  return state;
}

// The parent a child's link names; none for a link naming none, or one
// whose members do not read (an attempt beyond 32 bits is no attempt).
std::optional<ParentLink> parent_of(const core::DeserializedGrain& link) {
  auto run = link.get_str("parent_run");
  auto node = link.get_str("parent_node");
  auto attempt = link.get_u64("parent_attempt");
  // The range test has to come before the cast: 4294967296 would narrow to 0 and name the parent's
  // attempt 0.
  if (!run || !node || !attempt || *attempt > UINT32_MAX) return std::nullopt;
  return ParentLink{std::string(*run), std::string(*node), static_cast<std::uint32_t>(*attempt)};
}

}  // namespace

// Null when the grain has neither field. load_run refuses such a grain, while resolve_input takes
// it for a null input.
const Json* stored_context(const core::DeserializedGrain& grain) {
  if (const Json* context = grain.find("context")) return context;
  return grain.find("context_data");
}

core::Result<ManifestGrains> manifest_grains(const RunManifest& manifest, std::string_view run_ns,
                                             const std::optional<ParentLink>& parent,
                                             std::optional<std::int64_t> link_created_at) {
  core::State config =
      harness_state(Json{{"kelno_run", manifest.serialize()}}, std::string(kHarnessNs), manifest.principal);
  // Serialized here only for its hash, which becomes the link's object. The State must be complete
  // by now and stay unchanged afterwards, or the link would name an address that is never stored.
  KELNO_TRY(const core::GrainRecord record, config.serialize_dyn());
  core::Fact link("run:" + manifest.run_id, std::string(kHarnessRelation), record.hash.to_hex());
  link.common().namespace_ = std::string(kHarnessNs);
  link.common().author_did = manifest.principal;
  // An unset time is passed on as it is; start_grains is the one that fills in the clock.
  link.common().created_at = link_created_at;
  link.common().extra_fields.emplace("run_id", manifest.run_id);
  // Left out rather than stored as an empty text; load_run then reports an empty `run_ns`, which
  // check_run_owner refuses.
  if (!run_ns.empty()) link.common().extra_fields.emplace("run_ns", std::string(run_ns));
  if (parent) {
    // The three go in together because parent_of drops the parent when one of them is missing.
    link.common().extra_fields.emplace("parent_run", parent->run_id);
    link.common().extra_fields.emplace("parent_node", parent->node);
    link.common().extra_fields.emplace("parent_attempt", static_cast<std::uint64_t>(parent->attempt));
  }
  return ManifestGrains{std::move(config), std::move(link)};
}

std::string run_claim_key(std::string_view run_id) { return "runclaim:" + std::string(run_id); }

core::Result<StartGrains> start_grains(const RunManifest& manifest, std::string_view run_ns,
                                       const std::optional<std::string>& input_ns,
                                       const std::optional<ParentLink>& parent,
                                       std::optional<std::int64_t> link_created_at) {
  RunManifest stored = manifest;
  std::optional<core::State> input;
  if (input_ns) {
    // The run id is part of the input grain, so two runs with equal inputs store two grains, while
    // a repeated start of one run finds its own.
    input = harness_state(manifest.input, *input_ns, manifest.principal).extra_field("run_id", manifest.run_id);
    // The addresses build on each other: the input's goes into the manifest, the manifest's into
    // the link. So the input must be hashed before manifest_grains sees `stored`.
    KELNO_TRY(const core::GrainRecord record, input->serialize_dyn());
    stored.input_ref = record.hash.to_hex();
    stored.input = nullptr;
  }
  // Stamped here, so that the address read before the write is the one
  // the write stores.
  KELNO_TRY(ManifestGrains grains,
            manifest_grains(stored, run_ns, parent, link_created_at.value_or(core::now_epoch_ms())));
  return StartGrains{std::move(input), std::move(grains)};
}

core::Result<std::optional<std::pair<core::Hash, core::Hash>>> write_start(store::Kelno& store, StartGrains& grains,
                                                                          const store::MetaChanges& meta) {
  // The order matters: manifest and link come last, whether or not there is an input, and the
  // addresses below are picked by that position.
  std::vector<core::Grain*> all;
  if (grains.input) all.push_back(&*grains.input);
  all.push_back(&grains.manifest.config);
  all.push_back(&grains.manifest.link);
  std::vector<core::Hash> addresses;
  std::vector<store::NextVersion> versions;
  for (core::Grain* grain : all) {
    KELNO_TRY(const core::GrainRecord record, grain->serialize_dyn());
    addresses.push_back(record.hash);
    KELNO_TRY(const bool stored, store::has_grain(store.db(), record.hash));
    if (!stored) versions.push_back({std::nullopt, grain});
  }
  const std::size_t n = addresses.size();
  // With an input n is 3 and the pair is entries 1 and 2; without one n is 2 and it is entries 0
  // and 1.
  const std::pair ours{addresses[n - 2], addresses[n - 1]};
  // A claim must reach the store even when no grain is left to write, since its row still has to
  // be tested and taken.
  if (versions.empty() && !meta.claim) return std::optional(ours);
  // A named object, so that it lives until write_versions_with has returned; an unnamed temporary
  // would be gone before the call.
  store::MachineryWrite machinery;
  KELNO_TRY(auto written, store::write_versions_with(store, versions, meta));
  if (!written) return std::nullopt;
  return std::optional(ours);
}

core::Result<std::pair<core::Hash, core::Hash>> persist_with_input(const RunManifest& manifest, store::Kelno& store,
                                                                   std::string_view run_ns,
                                                                   const std::optional<std::string>& input_ns,
                                                                   const std::optional<ParentLink>& parent,
                                                                   std::optional<std::int64_t> link_created_at) {
  KELNO_TRY(StartGrains grains, start_grains(manifest, run_ns, input_ns, parent, link_created_at));
  // Repeating the call with the same `link_created_at` finds the grains stored and writes nothing.
  // Without a time the link is stamped anew and gets another address once the clock has moved.
  KELNO_TRY(auto written, write_start(store, grains, store::MetaChanges{}));
  // No claim was asked for, so none can have been taken.
  if (!written) return std::unexpected(core::KelnoError::storage("a run's manifest found a claim it did not ask for"));
  return *written;
}

run_core::RunResult<LoadedRun> load_run(store::Kelno& store, std::string_view run_id) {
  const std::string id(run_id);
  auto head = journal::machinery_head(store, kHarnessNs, id, kHarnessRelation);
  // A store error is passed on as such and kept apart from the missing link below, or a failed
  // read would look like a free run id.
  if (!head) return std::unexpected(err_run(head.error()));
  // no_such_run searches for this wording, so the two texts must change together.
  if (!*head) return std::unexpected(RunError::manifest_mismatch("no manifest link for run '" + id + "'"));
  const auto object = (*head)->get_str("object");
  // A missing object and one that is not a hash both leave this empty and end in the same refusal.
  std::optional<core::Hash> config_hash;
  if (object)
    if (auto parsed = core::Hash::from_hex(*object)) config_hash = *parsed;
  if (!config_hash) return std::unexpected(RunError::manifest_mismatch("manifest link carries no config hash"));
  auto config = store::get_stored(store, *config_hash);
  if (!config)
    return std::unexpected(RunError::manifest_mismatch("manifest config unreadable: " + config.error().to_string()));
  const Json* context = stored_context(*config);
  if (context == nullptr || !context->is_object() || !context->contains("kelno_run"))
    return std::unexpected(RunError::manifest_mismatch("config State carries no kelno_run manifest"));
  auto manifest = RunManifest::deserialize(context->at("kelno_run"));
  if (!manifest)
    return std::unexpected(RunError::manifest_mismatch("manifest does not parse: " + manifest.error().to_string()));
  // Must run before the manifest is moved into the result. A run whose input grain cannot be read
  // fails to load as a whole.
  KELNO_TRY_VOID(resolve_input(*manifest, store));
  LoadedRun out{std::move(*manifest), {}, *config_hash, std::nullopt};
  if (auto ns = (*head)->get_str("run_ns")) out.run_ns = std::string(*ns);
  out.parent = parent_of(**head);
  return out;
}

bool no_such_run(const RunError& error) {
  // The kind alone does not decide it, since load_run reports a damaged link or manifest with the
  // same kind; the message tells the absent link apart.
  return error.kind() == run_core::RunErrorKind::ManifestMismatch &&
         error.to_string().find("no manifest link for run '") != std::string::npos;
}

run_core::RunResult<void> check_run_owner(std::string_view run_id, std::string_view run_ns, std::string_view ns) {
  const std::string run = "run '" + std::string(run_id) + "' ";
  // Tested before the comparison, because an empty `run_ns` would otherwise equal an empty `ns`
  // and pass.
  if (run_ns.empty()) return std::unexpected(RunError::not_authorized(run + "names no namespace in its manifest link"));
  if (run_ns != ns) {
    return std::unexpected(RunError::not_authorized(run + "belongs to namespace '" + std::string(run_ns) + "', not '" +
                                                    std::string(ns) + "'"));
  }
  return {};
}

run_core::RunResult<RunManifest> load(store::Kelno& store, std::string_view run_id) {
  KELNO_TRY(LoadedRun loaded, load_run(store, run_id));
  return std::move(loaded.manifest);
}

}  // namespace kelno::run::manifest
