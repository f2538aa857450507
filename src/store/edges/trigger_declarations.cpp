/*
 * Selects a namespace's live trigger rows and rebuilds each blob in two steps, first as a grain
 * and then as a trigger, paired with the grain's hex address. The first blob that fails either
 * step ends the read, and the triggers gathered before it are dropped.
 */
#include "store/edges/trigger_declarations.hpp"

#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

constexpr std::int64_t kTriggerType = 12;  // registry position of the trigger kind

}  // namespace

core::Result<std::vector<std::pair<std::string, core::Trigger>>> trigger_declarations(Kelno& store,
                                                                                      std::string_view ns) {
  std::vector<std::pair<std::string, core::Trigger>> out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (!ns_id) return out;
  KELNO_TRY(auto rows, store.db().query(
                           "SELECT blob FROM grains WHERE ns = ?1 AND gtype = ?2 AND svt IS NULL ORDER BY seq DESC "
                           "LIMIT ?3",
                           {*ns_id, kTriggerType, kTriggerDeclarationCap}));
  for (const Row& row : rows) {
    auto blob = row.blob(0);
    if (!blob) continue;
    auto grain = core::deserialize_blob(std::span<const std::uint8_t>(*blob));
    // A failed decode is carried over as the trigger's error, so one check covers both steps;
    // without a grain there is no hash, and the message names "?".
    auto trigger = grain ? core::to_trigger(*grain) : core::Result<core::Trigger>(std::unexpected(grain.error()));
    if (!trigger) {
      const std::string address = grain ? grain->hash.to_hex() : std::string("?");
      return std::unexpected(core::KelnoError::validation("declaration " + address + " is unreadable: " +
                                                          trigger.error().to_string()));
    }
    if (auto name = grain->get_str("name")) {
      auto& context = trigger->common().context;
      // nlohmann throws when a string key indexes an array or a scalar, so such a context is
      // replaced by an empty object first.
      if (!context || !context->is_object()) context = nlohmann::json::object();
      (*context)["name"] = std::string(*name);
    }
    out.emplace_back(grain->hash.to_hex(), std::move(*trigger));
  }
  return out;
}

}  // namespace kelno::store
