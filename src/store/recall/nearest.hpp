#pragma once
// Nearest neighbours by cosine similarity over the stored embeddings of the
// current grains of a namespace scope, optionally of one subject and one
// relation; most similar first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// (address, similarity = 1 - cosine distance).
using NearestHit = std::pair<core::Hash, float>;

// The query vector in its JSON text form.
core::Result<std::vector<NearestHit>> nearest_scoped(Kelno& store, std::string_view scope,
                                                     const std::optional<std::string>& subject,
                                                     const std::optional<std::string>& relation,
                                                     const std::string& vector_text, std::uint64_t k);

// The text embedded (document role) by the installed embedder; VAL-E001
// without one, before any statement.
core::Result<std::vector<NearestHit>> nearest_semantic(Kelno& store, std::string_view scope,
                                                       const std::optional<std::string>& subject,
                                                       const std::optional<std::string>& relation,
                                                       std::string_view text, std::uint64_t k);

}  // namespace kelno::store
