#pragma once
// The loop's view of a stored grain: address, kind, namespace, times and
// the fields by their long names as one JSON object. The accessors know
// which keys each kind uses and which older keys to fall back on; a key
// whose value has another type is passed over like an absent one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"

namespace kelno::loop {

struct GrainRecord {
  std::string hash;
  std::string grain_type;
  std::string ns;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> valid_to_ms;
  std::optional<std::string> superseded_by;
  core::Json fields = core::Json::object();

  // Views into `fields`.
  std::optional<std::string_view> str_field(std::string_view key) const;
  std::optional<std::string_view> tool_name() const;     // tool_name, name
  std::optional<std::string_view> skill_name() const;    // name, skill_name
  std::optional<std::string_view> goal_state() const;    // goal_state, state
  std::optional<std::string_view> tool_content() const;  // tool_content, content, result, error, body
  std::optional<double> skill_proficiency() const;       // proficiency, confidence

  friend bool operator==(const GrainRecord&, const GrainRecord&) = default;
};

}  // namespace kelno::loop
