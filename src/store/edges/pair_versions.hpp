#pragma once
// Reads over the versions of (namespace, subject, relation) pairs that the
// memory tool needs: every version of one pair, and the subjects that hold a
// current version of a relation.
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// The pair's current head (its entity_latest row), then every earlier
// version reached through the supersedes links, newest first. Only versions
// whose own record states this namespace, subject and relation are listed:
// the walk passes over a version a supersession brought in from another
// pair (another namespace, another subject or relation) and goes on behind
// it. Empty when the pair has no current version or a name is not in the
// dictionary. A link to a grain that is no longer stored ends the walk.
core::Result<std::vector<core::Hash>> version_chain(Kelno& store, std::string_view ns, std::string_view subject,
                                                    std::string_view relation);

// The distinct subjects with a current triple of `relation` in `ns`, sorted
// ascending by bytes. While the anonymization gate is engaged each subject
// is read from its grain after the egress step, so a subject leaves the
// store only as that step rewrites it.
core::Result<std::vector<std::string>> subjects_with_relation(Kelno& store, std::string_view ns,
                                                              std::string_view relation);

}  // namespace kelno::store
