// The traces ASSEMBLE leaves: budget counters in the telemetry sidecar and a
// manifest grain of what went into one assembled context. Best-effort notes:
// a missing right or a store error is dropped, never reported.
#include <chrono>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "core/grain/observation.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::cal {

void KelnoFacade::note_assembly_budget(bool overflowed) const {
  (void)with_store([&](store::Kelno& s) -> core::Result<void> {
    if (store::Telemetry* telemetry = s.telemetry()) return telemetry->note_budget(overflowed);
    return {};
  });
}

void KelnoFacade::note_assembly_manifest(const AssemblyManifest& manifest) const {
  if (!authz().allows(core::Verb::Write, "agent:harness")) return;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  core::Observation o("kelno:assemble", "system");
  o.subject = manifest.rendered_sha256;
  o.object = "assembly_manifest";
  o.common().namespace_ = "agent:harness";
  o.common().created_at = now;
  o.common().extra_fields.insert_or_assign("manifest", nlohmann::json{{"query_sha256", manifest.query_sha256},
                                                                     {"included_hashes", manifest.included_hashes},
                                                                     {"rendered_sha256", manifest.rendered_sha256},
                                                                     {"budget", manifest.budget},
                                                                     {"dropped_hashes", manifest.dropped_hashes},
                                                                     {"sources", manifest.sources}});
  // Repeats stay: each included grain is one edge, as often as it was used.
  for (const std::string& hash : manifest.included_hashes) {
    o.common().related_to.push_back(core::RelatedTo{hash, "mg:assembly_input", std::nullopt});
  }
  // The facade's own note of what it did, after its own rights check.
  (void)with_store([&](store::Kelno& s) {
    const store::EngineWrite engine;
    return store::add(s, o);
  });
}

}  // namespace kelno::cal
