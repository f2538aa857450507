#pragma once
// Installing or replacing the vectors of grains already stored. A vector is
// index data: it lives in the embeddings table only, so the grain's record
// and address never change, and no op-log row is written. The first
// caller-supplied batch on a memory without embedding provenance declares
// it as ("external", width).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/vector/embedding_items.hpp"

namespace kelno::store {

class Kelno;

// Every check that can refuse the batch runs before anything is written;
// the rows are written in one transaction. Returns the number of grains
// whose vector was written.
core::Result<std::uint64_t> set_grain_embeddings(Kelno& store, std::span<const EmbeddingItem> items);

// The one-item form; MEM-E001 when no grain row received the vector.
core::Result<void> set_grain_embedding(Kelno& store, const core::Hash& hash, std::span<const float> vector);

// VAL-E001 "embedding dimension mismatch: ..." when the memory declares
// another width than `width`.
core::Result<void> check_declared_width(Kelno& store, std::size_t width);

// " AND vector_dims(<column>) = <declared width>" where the vector column
// can hold rows of several widths (a memory written by a build that let an
// embedder of another width in); empty where it cannot, or nothing is
// declared. Reads then rank only the vectors of the declared width.
std::string declared_width_filter(Kelno& store, std::string_view column);

}  // namespace kelno::store
