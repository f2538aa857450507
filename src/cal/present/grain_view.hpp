#pragma once
// GrainView: the read-only view of one returned grain that every renderer
// reads, and the render helpers they share. Views borrow from the grain
// result they are made from and live for one rendering call.
//
// JSON objects keep their keys in ascending byte order, so "in key order"
// below is byte order; every key lookup is exact and case-sensitive.
// Renderers never fail on data: a missing or ill-typed field reads as its
// default.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"

namespace kelno::cal {

// Progressive-disclosure level; its numeric values are part of the template
// context (0 summary, 1 headlines, 2 full).
enum class DisclosureLevel : std::uint8_t { Summary = 0, Headlines = 1, Full = 2 };

struct GrainView {
  std::string_view grain_type;  // kind name, or "literal", or anything else
  std::string_view hash;        // 64 lowercase hex digits
  const core::Json& fields;     // normally an object; any value is tolerated
  std::uint32_t created_at_sec = 0;  // 0 when no creation time was read

  GrainView(std::string_view grain_type, std::string_view hash, const core::Json& fields,
            std::uint32_t created_at_sec)
      : grain_type(grain_type), hash(hash), fields(fields), created_at_sec(created_at_sec) {}

  // From a grain result: `created_at` (milliseconds, a signed 64-bit JSON
  // integer above 0) divided by 1000, truncated to its low 32 bits.
  static GrainView from_result(std::string_view grain_type, std::string_view hash,
                               const core::Json& fields);

  // A top-level string field (an empty string counts).
  std::optional<std::string_view> get_str(std::string_view key) const;
};

// The one-line label of a state grain.
std::string state_label(const core::Json& fields);
// Display length of a JSON value without rendering it.
std::size_t json_display_len(const core::Json& value);
// Estimated tokens of a grain, at least 1.
std::size_t estimate_tokens(const GrainView& view);
// "a -> b [when c] [max 3x]; ..." over the first 12 edges, else the nodes.
std::string workflow_topology(const core::Json& fields);
// The sorted "key=value" texts of summary.args, else target_ref, else
// "recommendation".
std::string recommendation_summary(const core::Json& fields);

}  // namespace kelno::cal
