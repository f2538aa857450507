#pragma once
// The vector leg of hybrid recall: the seqs of the stored vectors nearest to
// the query vector over a namespace set, current grains only unless asked,
// nearest first. It fails open: an error gives an empty leg.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "store/vector/ranked_read.hpp"

namespace kelno::store {

class Kelno;

// Work for the calling thread while the in-memory matrix is scanned on the
// scan pool's threads; where the leg runs on this thread alone (a small
// matrix, or the statement) it runs first. It answers whether the leg is
// still wanted: when it answers false the leg is empty and no statement
// runs. It must not write to the store.
using LegBeside = std::function<bool()>;

std::vector<std::int64_t> vector_leg_seqs(Kelno& store, std::span<const std::int64_t> ns_ids,
                                          std::span<const float> query, std::size_t depth, bool include_superseded,
                                          const LegBeside* beside = nullptr);

// The leg's ranked read, the query vector in its stored text form.
RankedQuery vector_leg_query(Kelno& store, std::span<const std::int64_t> ns_ids, const std::string& text,
                             bool include_superseded);

// The statement alone, never the in-memory matrix.
std::vector<std::int64_t> vector_leg_statement(Kelno& store, std::span<const std::int64_t> ns_ids,
                                               std::span<const float> query, std::size_t depth,
                                               bool include_superseded);

}  // namespace kelno::store
