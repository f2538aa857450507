#pragma once
// An event: one transcript turn with its speaker, thread, run, model and
// structured content blocks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grain/grain.hpp"

namespace kelno::core {

enum class Role : std::uint8_t { User, Assistant, System, Tool };

// Exact, case-sensitive ("user", "assistant", "system", "tool").
std::optional<Role> parse_role(std::string_view text);
std::string_view as_str(Role role);

// JSON tag "text".
struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
// JSON tag "tool_use".
struct ToolUseBlock {
  std::string id;
  std::string name;
  nlohmann::json input;  // any value, null included
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};
// JSON tag "tool_result".
struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  std::optional<bool> is_error;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};
using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock>;

struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_read_tokens;
  std::optional<std::uint32_t> cache_creation_tokens;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The JSON readers fail with the JSON reader's description of the problem
// ("missing field `text`", "invalid type: null, expected a sequence").
std::expected<std::vector<ContentBlock>, std::string> content_blocks_from_json(
    const nlohmann::json& value);
std::expected<TokenUsage, std::string> token_usage_from_json(const nlohmann::json& value);
nlohmann::json to_json(const ContentBlock& block);
nlohmann::json to_json(const TokenUsage& usage);

class Event final : public GrainKind<Event, GrainType::Event> {
 public:
  explicit Event(std::string content);

  std::string content;
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<Role> role;
  std::optional<std::string> session_id;
  std::optional<std::string> parent_message_id;
  std::optional<std::vector<ContentBlock>> content_blocks;  // present even when empty
  std::optional<std::string> model_id;
  std::optional<std::string> stop_reason;
  std::optional<TokenUsage> token_usage;
  std::optional<std::string> run_id;

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
