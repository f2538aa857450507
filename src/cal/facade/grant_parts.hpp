#pragma once
// The parts of a GRANT or REVOKE statement read into a Grant. Checks, in
// order: a principal that is not blank, at least one verb, each verb one of
// the twelve names exactly (a repeat counts once, at its first place), and
// each namespace non-blank and either exactly "*" or free of '*' (grants
// name exact namespaces; prefix patterns are read scopes). An empty
// namespace list stands for "*". Namespaces are kept as passed; the object
// string sorts and deduplicates them later.
#include <string>
#include <string_view>
#include <vector>

#include "core/authz/grant.hpp"
#include "core/result.hpp"

namespace kelno::cal {

core::Result<core::Grant> parse_grant_parts(std::string_view principal, const std::vector<std::string>& verbs,
                                            const std::vector<std::string>& namespaces);

}  // namespace kelno::cal
