/*
 * Splits a token budget between labelled sources by weights that come from the priority list or,
 * failing that, from a table by position. Weights are scaled to sum to 1 and each share is rounded
 * alone, so shares may not add up to the budget: two equal weights over 5 give 3 and 3.
 */
#include "cal/assemble/budget.hpp"

#include <cmath>
#include <limits>

namespace kelno::cal {

std::vector<double> default_weights(std::size_t n) {
  switch (n) {
    case 0: return {};
    case 1: return {1.0};
    case 2: return {0.65, 0.35};
    case 3: return {0.5, 0.3, 0.2};
    case 4: return {0.4, 0.28, 0.2, 0.12};
    default: break;
  }
  std::vector<double> weights;
  weights.reserve(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    weights.push_back(std::pow(0.6, static_cast<double>(i)));
    sum += weights.back();
  }
  for (double& w : weights) w /= sum;
  return weights;
}

namespace {

std::uint32_t share_of(double weight, std::uint32_t budget) {
  const double raw = std::round(weight * static_cast<double>(budget));  // halves away from zero
  // Range checks come before the cast, because converting an out-of-range or NaN double to an
  // integer is undefined.
  if (std::isnan(raw) || raw <= 0.0) return 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  if (raw >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(raw);
}

}  // namespace

// Weights 3 and 1 for a and b over 4000 give 3000 and 1000, and an unlisted c gets 0. The keys
// view the caller's label text, which must outlive the map.
std::unordered_map<std::string_view, std::uint32_t> allocate_budget(
    const std::vector<std::string_view>& labels, std::uint32_t budget,
    const std::optional<std::vector<PrioritySpec>>& priority) {
  std::unordered_map<std::string_view, std::uint32_t> shares;
  if (labels.empty()) return shares;

  std::vector<double> weights;
  if (priority) {
    weights.reserve(labels.size());
    double sum = 0.0;
    for (std::string_view label : labels) {
      double raw = 0.0;
      for (const auto& spec : *priority) {
        if (spec.label == label) {
          raw = spec.weight;
          break;
        }
      }
      weights.push_back(raw);
      sum += raw;
    }
    // A NaN sum fails this test too, and falls back to the fixed table.
    if (sum > 0.0) {
      for (double& w : weights) w /= sum;
    } else {
      weights = default_weights(labels.size());
    }
  } else {
    weights = default_weights(labels.size());
  }

  for (std::size_t i = 0; i < labels.size(); ++i) shares[labels[i]] = share_of(weights[i], budget);
  return shares;
}

}  // namespace kelno::cal
