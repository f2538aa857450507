#pragma once
// Nearest neighbours over the stored grain vectors: the current grains of a
// namespace scope (optionally one subject and relation) ranked by cosine
// similarity to a query vector, most similar first, and the recall check of
// an approximate index against the exact scan.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/vector/ranked_read.hpp"

namespace kelno::store {

class Kelno;

struct VectorHit {
  core::Hash hash;
  float similarity = 0.0F;  // 1 - cosine distance
};

struct VectorRecallReport {
  std::optional<std::string> index;
  std::optional<std::uint32_t> ef_search;
  std::uint64_t k = 0;
  std::uint64_t queries = 0;
  std::optional<float> recall;
};

// The ranked read over the current grains of a scope (optionally one subject
// and relation id), the vector in its stored text form.
RankedQuery nearest_query(Kelno& store, std::span<const std::int64_t> ns_ids, std::optional<std::int64_t> s,
                          std::optional<std::int64_t> p, std::string_view vector_text);

// The shared core, with the query vector in its stored text form.
core::Result<std::vector<VectorHit>> nearest_scoped(Kelno& store, std::string_view scope,
                                                    const std::optional<std::string>& subject,
                                                    const std::optional<std::string>& relation,
                                                    std::string_view vector_text, std::uint64_t k);

// The same answer from the statement alone, never from the in-memory
// matrix: what the matrix must reproduce.
core::Result<std::vector<VectorHit>> nearest_scoped_statement(Kelno& store, std::string_view scope,
                                                              const std::optional<std::string>& subject,
                                                              const std::optional<std::string>& relation,
                                                              std::string_view vector_text, std::uint64_t k);

// The caller's vector, checked against the declared width.
core::Result<std::vector<VectorHit>> nearest_vector(Kelno& store, std::string_view scope,
                                                    const std::optional<std::string>& subject,
                                                    const std::optional<std::string>& relation,
                                                    std::span<const float> vector, std::uint64_t k);

// A text embedded by the installed embedder in the document role.
core::Result<std::vector<VectorHit>> nearest_semantic(Kelno& store, std::string_view scope,
                                                      const std::optional<std::string>& subject,
                                                      const std::optional<std::string>& relation,
                                                      std::string_view text, std::uint64_t k);

core::Result<VectorRecallReport> vector_recall_check(Kelno& store, std::string_view scope,
                                                     std::span<const Vector> queries, std::uint64_t k);

}  // namespace kelno::store
