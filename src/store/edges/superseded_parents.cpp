/*
 * Gathers addresses through one lambda that drops non-strings, bad hex and repeats, so
 * derived_from keeps first place when a merge names it again: derived_from A with merge_parents
 * [B, A, 7] gives [A, B].
 */
#include "store/edges/superseded_parents.hpp"

#include <algorithm>

namespace kelno::store {

std::vector<core::Hash> superseded_parents(const core::DeserializedGrain& grain) {
  std::vector<core::Hash> parents;
  auto add = [&](const nlohmann::json& v) {
    if (!v.is_string()) return;
    auto h = core::Hash::from_hex(v.get_ref<const std::string&>());
    if (h && std::ranges::find(parents, *h) == parents.end()) parents.push_back(*h);
  };
  if (const auto* d = grain.find("derived_from")) add(*d);
  if (const auto* c = grain.find("context"); c != nullptr && c->is_object()) {
    if (auto m = c->find("merge_parents"); m != c->end() && m->is_array())
      for (const auto& e : *m) add(e);
  }
  return parents;
}

}  // namespace kelno::store
