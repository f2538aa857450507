#pragma once
// The context query of a trigger: a saved-query call whose parameters are
// bound from the firing item, written `name` or `name($p = /ptr, …)`.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelno::core::schedule {

struct ContextQuerySpec {
  std::string name;
  // (parameter name without '$', JSON pointer), in the order written.
  std::vector<std::pair<std::string, std::string>> params;

  friend bool operator==(const ContextQuerySpec&, const ContextQuerySpec&) = default;
};

// The parse message on failure.
std::expected<ContextQuerySpec, std::string> parse_context_query(std::string_view text);

}  // namespace kelno::core::schedule
