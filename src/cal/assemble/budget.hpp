#pragma once
// Source budget allocation: one token budget split between the unpinned
// sources of a multi-source ASSEMBLE. Pure functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cal/ast/statement.hpp"

namespace kelno::cal {

// Fixed weighting of n labels (n >= 1), in label order, summing to 1
// within rounding.
std::vector<double> default_weights(std::size_t n);

// Share per label (borrowed from `labels`). Shares are rounded
// independently, so their total can miss the budget by a few tokens. A
// label written twice keeps the share of its later occurrence.
std::unordered_map<std::string_view, std::uint32_t> allocate_budget(
    const std::vector<std::string_view>& labels, std::uint32_t budget,
    const std::optional<std::vector<PrioritySpec>>& priority);

}  // namespace kelno::cal
