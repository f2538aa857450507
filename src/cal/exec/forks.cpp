/*
 * Reads the open fork groups from the facade once per call, then either marks and filters recall
 * results with them or lists them for SHOW FORKS. Results and heads are matched by hash text
 * alone.
 */
#include "cal/exec/forks.hpp"

#include <unordered_map>

namespace kelno::cal {

void apply_fork_status(std::vector<CalGrainResult>& results, const CalStoreFacade& facade,
                       bool contradictions, const std::optional<ForkKeys>& scope_keys,
                       std::vector<std::string>& warnings) {
  auto forks = facade.open_forks();
  if (!forks) {
    warnings.push_back("contradiction detection unavailable (" + forks.error().to_string() +
                       "); fork status not applied");
    if (contradictions) results.clear();
    return;
  }
  // Maps each head to the other heads of its group: heads h1, h2, h3 give h1 the list h2, h3 and
  // h2 the list h1, h3.
  std::unordered_map<std::string, std::vector<std::string>> others;
  for (const auto& group : *forks) {
    // No scope keys means every group counts; a set that is present but empty skips them all.
    if (scope_keys && !scope_keys->contains(ForkKey{group.namespace_name, group.subject, group.relation})) continue;
    for (std::size_t j = 0; j < group.heads.size(); ++j) {
      std::vector<std::string> rest;
      for (std::size_t k = 0; k < group.heads.size(); ++k)
        if (k != j) rest.push_back(group.heads[k]);
      others[group.heads[j]] = std::move(rest);
    }
  }
  if (contradictions) {
    // Dropping the uncontested results first means that every result left gets its contested_by
    // below.
    std::erase_if(results, [&](const CalGrainResult& r) { return !others.contains(r.hash); });
  }
  for (auto& r : results) {
    auto it = others.find(r.hash);
    if (it != others.end()) r.contested_by = it->second;
  }
}

CalResultPayload show_forks(const CalStoreFacade& facade) {
  auto forks = facade.open_forks();
  if (!forks) return unsupported("show_forks", "SHOW FORKS failed: " + forks.error().to_string());
  payload::Forks out;
  for (const auto& g : *forks) {
    core::Json o = core::Json::object();
    o["heads"] = g.heads;
    o["namespace"] = g.namespace_name;
    o["relation"] = g.relation;
    o["subject"] = g.subject;
    out.forks.push_back(std::move(o));
  }
  return out;
}

}  // namespace kelno::cal
