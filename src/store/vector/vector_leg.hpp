#pragma once
// The vector leg of hybrid recall: the seqs of the stored vectors nearest to
// the query vector over a namespace set, current grains only unless asked,
// nearest first. It fails open: an error gives an empty leg.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelno::store {

class Kelno;

std::vector<std::int64_t> vector_leg_seqs(Kelno& store, std::span<const std::int64_t> ns_ids,
                                          std::span<const float> query, std::size_t depth, bool include_superseded);

// The statement alone, never the in-memory matrix.
std::vector<std::int64_t> vector_leg_statement(Kelno& store, std::span<const std::int64_t> ns_ids,
                                               std::span<const float> query, std::size_t depth,
                                               bool include_superseded);

}  // namespace kelno::store
