/*
 * Scans all declarations for an address prefix and succeeds only when exactly one matches.
 */
#include "trigger/selector.hpp"

namespace kelno::trigger {

TriggerResult<const Declaration*> select_declaration(const std::vector<Declaration>& declarations,
                                                     std::string_view selector, std::optional<std::string_view> ns) {
  const std::string where = ns ? " in " + std::string(*ns) : std::string();
  const Declaration* found = nullptr;
  std::size_t matches = 0;
  // Every address starts with the empty string, so without this guard an empty selector would
  // match them all.
  if (!selector.empty())
    for (const auto& declaration : declarations)
      if (declaration.first.starts_with(selector)) {
        if (found == nullptr) found = &declaration;
        // Counting goes on past the first hit so the refusal can state the total.
        ++matches;
      }
  if (found == nullptr)
    return std::unexpected(TriggerError::malformed("no trigger matching '" + std::string(selector) + "'" + where));
  if (matches > 1)
    return std::unexpected(TriggerError::malformed("'" + std::string(selector) + "' matches " +
                                                   std::to_string(matches) + " triggers" + where +
                                                   " \u2014 give more of the address"));
  // Points into the caller's vector, so it is valid only while that vector lives unchanged.
  return found;
}

}  // namespace kelno::trigger
