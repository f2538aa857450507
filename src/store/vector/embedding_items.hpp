#pragma once
// Caller-supplied grain vectors: the bulk JSON form of add_embeddings and
// its reader. Each item is {"hash": "<64 hex>", "vector": [numbers]} (other
// keys ignored) or the pair ["<64 hex>", [numbers]].
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/recall/embed_backend.hpp"

namespace kelno::store {

struct EmbeddingItem {
  core::Hash hash;
  Vector vector;
};

// The items in input order; widths are not compared here. VAL-E001
// "items must be a JSON array of {"hash", "vector"} objects: {reader}" for
// text of another shape, "item {i}: {address error}" for a bad address.
core::Result<std::vector<EmbeddingItem>> parse_embedding_items(std::string_view text);

}  // namespace kelno::store
