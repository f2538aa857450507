/*
 * Looks a name up in the fixed identity list and gathers a grain's string identities in that
 * list's order.
 */
#include "store/governance/identity_fields.hpp"

#include <algorithm>

namespace kelno::store {

bool is_identity_field(std::string_view name) {
  return std::ranges::find(kIdentityFields, name) != kIdentityFields.end();
}

std::vector<std::string> collect_identities(const core::GrainFields& fields, bool with_subject) {
  std::vector<std::string> out;
  for (std::string_view name : kIdentityFields) {
    // The subject is recognised by standing first in kIdentityFields, so reordering that array
    // changes which field is left out.
    if (!with_subject && name == kIdentityFields.front()) continue;
    const auto it = fields.find(name);
    if (it != fields.end() && it->second.is_string()) out.push_back(it->second.get<std::string>());
  }
  return out;
}

}  // namespace kelno::store
