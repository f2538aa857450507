#include "cal/facade/destruction_audit.hpp"

#include <chrono>

#include "core/authz/audit_observation.hpp"
#include "store/recall/change_feed.hpp"

namespace kelno::cal {

namespace {

core::Json registry_json(const store::CorpusExportRegistry& e) {
  return core::Json{{"manifest_hash", e.manifest_hash},
                    {"export_id", e.export_id},
                    {"destination", e.destination},
                    {"recipient", e.recipient ? core::Json(*e.recipient) : core::Json(nullptr)},
                    {"exported_at_ms", e.exported_at_ms},
                    {"subject_fingerprints", e.subject_fingerprints},
                    {"source_hashes", e.source_hashes}};
}

void add_stale(core::Json& context, const StaleExports& stale, std::span<const core::Hash> erased) {
  std::vector<store::CorpusExportRegistry> kept;
  if (stale.by_erased_grains) {
    std::vector<std::string> hexes;
    hexes.reserve(erased.size());
    for (const core::Hash& h : erased) hexes.push_back(h.to_hex());
    kept = store::exports_touching_hashes(stale.exports, hexes);
  } else {
    kept = stale.exports;
  }
  if (kept.empty()) return;
  core::Json corpora = core::Json::array();
  core::Json adapters = core::Json::array();
  for (const store::CorpusExportRegistry& e : kept) {
    corpora.push_back(registry_json(e));
    if (const auto it = stale.adapters.find(e.manifest_hash); it != stale.adapters.end()) {
      for (const core::Json& a : it->second) adapters.push_back(a);
    }
  }
  context["stale_corpora"] = std::move(corpora);
  if (!adapters.empty()) context["stale_adapters"] = std::move(adapters);
}

}  // namespace

std::int64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

StaleExports stale_exports(store::Kelno& store, std::vector<store::CorpusExportRegistry> exports,
                           bool by_erased_grains) {
  StaleExports out;
  out.by_erased_grains = by_erased_grains;
  for (const store::CorpusExportRegistry& e : exports) {
    auto manifest = core::Hash::from_hex(e.manifest_hash);
    if (!manifest) continue;
    auto derived = store::grains_derived_from(store, *manifest);
    if (!derived) continue;
    std::vector<core::Json> found;
    for (const core::DeserializedGrain& g : *derived) {
      if (g.get_str("relation") != std::optional<std::string_view>("mg:adapter")) continue;
      const auto subject = g.get_str("subject");
      found.push_back(core::Json{{"subject", subject ? core::Json(std::string(*subject)) : core::Json(nullptr)},
                                 {"grain_hash", g.hash.to_hex()},
                                 {"export_id", e.export_id}});
    }
    if (!found.empty()) out.adapters.insert_or_assign(e.manifest_hash, std::move(found));
  }
  out.exports = std::move(exports);
  return out;
}

store::ErasureAudit destruction_audit(std::string actor, std::string action, std::string target,
                                      std::optional<std::string> because, std::string subject_ref,
                                      StaleExports stale) {
  return [actor = std::move(actor), action = std::move(action), target = std::move(target),
          because = std::move(because), subject_ref = std::move(subject_ref),
          stale = std::move(stale)](std::uint64_t erased, const std::optional<store::HoldRecord>& overridden,
                                    std::span<const core::Hash> hashes) {
    core::Observation record =
        core::audit_observation(actor, action, target, because, erased, system_now_ms(), subject_ref);
    auto& context = record.common().context;
    if (context && context->is_object()) {
      if (overridden) {
        (*context)["hold_overridden"] = core::Json{
            {"ns", overridden->ns}, {"placed_by", overridden->placed_by}, {"because", overridden->because}};
      }
      add_stale(*context, stale, hashes);
    }
    return record;
  };
}

core::Observation hold_refusal_record(std::string_view actor, std::string_view action, std::string_view target,
                                      std::string_view refusal, std::string_view subject_ref) {
  return core::audit_observation(actor, std::string(action) + ".refused", target, std::string(refusal), 0,
                                 system_now_ms(), subject_ref);
}

}  // namespace kelno::cal
