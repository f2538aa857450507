/*
 * Applies the anonymization policy in place to grains or texts leaving the store. When egress is
 * not engaged the values pass unchanged; otherwise they are rewritten first and the vault is
 * flushed after, so success is reported only once both steps are done.
 */
#include "store/recall/egress.hpp"

#include "store/governance/anon_vault.hpp"
#include "store/governance/egress_grains.hpp"
#include "store/kelno.hpp"

namespace kelno::store {

bool egress_engaged(Kelno& store) { return store.anon().engaged(); }

core::Result<void> egress_exit(Kelno& store, std::optional<std::string_view> ns,
                               std::vector<core::DeserializedGrain>& grains) {
  if (!egress_engaged(store)) return {};
  KELNO_TRY_VOID(egress_grains(store.anon(), ns, grains));
  return flush_anon_vault(store);
}

core::Result<void> egress_one(Kelno& store, std::optional<std::string_view> ns,
                              core::DeserializedGrain& grain) {
  if (!egress_engaged(store)) return {};
  std::vector<core::DeserializedGrain> one;
  one.push_back(std::move(grain));
  auto r = egress_exit(store, ns, one);
  // The grain is moved back even when the exit failed, so the caller's object is not left
  // moved-from.
  grain = std::move(one.front());
  return r;
}

core::Result<void> egress_strings_exit(Kelno& store, std::string_view ns, std::optional<std::string_view> category,
                                       std::vector<std::string>& texts) {
  if (!egress_engaged(store)) return {};
  KELNO_TRY_VOID(egress_texts(store.anon(), ns, category, texts));
  return flush_anon_vault(store);
}

}  // namespace kelno::store
