#pragma once
// The tool-calling model client a governed run talks to for its model-driven
// nodes, with the request and reply values it exchanges. Provider clients
// implement the trait in a higher layer; the dispatch pool and the run driver
// only see this header.
//
// Clients are shared by reference between worker threads: every operation is
// const and keeps no per-call state in the client.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/grain/tool.hpp"
#include "core/json/json_value.hpp"

namespace kelno::run {

// How the model may use the offered tools.
namespace tool_choice {
struct Auto {};
struct Required {};
struct None {};
struct Named {
  std::string name;  // as the caller spells it
};
}  // namespace tool_choice
using ToolChoice =
    std::variant<tool_choice::Auto, tool_choice::Required, tool_choice::None, tool_choice::Named>;

// One tool call requested by the model.
struct ToolCallOut {
  std::string id;
  std::string name;
  // The provider's argument text, kept only when it is not a JSON object;
  // `arguments` is null then.
  std::optional<std::string> raw_arguments;
  core::Json arguments;

  friend bool operator==(const ToolCallOut&, const ToolCallOut&) = default;
};

// One conversation message. The system prompt is not a message: it travels
// in ToolCallRequest::system.
namespace chat {
struct User {
  std::string text;
};
struct Assistant {
  std::vector<ToolCallOut> tool_calls;
  std::optional<std::string> text;
  std::optional<core::Json> provider_content;  // replayed verbatim when present
};
struct ToolResult {
  std::string tool_call_id;
  std::string content;
  bool is_error = false;
};
}  // namespace chat
using ChatMessage = std::variant<chat::User, chat::Assistant, chat::ToolResult>;

// What ends one call before the client's own limits do: the run's
// remaining wall budget, and a flag the run driver raises from its own
// thread when a cancel reaches the run. A client honours both however the
// provider answers; the flag is read at least about once a second.
struct CallStop {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::atomic<bool>* flag = nullptr;
};

struct ToolCallRequest {
  std::vector<ChatMessage> messages;  // oldest first
  std::optional<std::string> system;
  // Auto, the first alternative (a converting initializer here would be
  // instantiated in every includer).
  ToolChoice tool_choice;
  std::span<const core::Tool> tools;  // borrowed for the call
  double temperature = 0.0;
  std::uint32_t max_tokens = 0;
  CallStop stop;
};

// Why the model stopped.
namespace stop_reason {
struct EndTurn {};
struct ToolUse {};
struct MaxTokens {};
struct Other {
  std::string text;  // the provider's own reason
};
}  // namespace stop_reason
using StopReason = std::variant<stop_reason::EndTurn, stop_reason::ToolUse, stop_reason::MaxTokens,
                                stop_reason::Other>;

// "end_turn", "tool_use", "max_tokens" or "other", as the journal records it.
std::string_view stop_reason_name(const StopReason& reason);

struct ToolCallResponse {
  std::optional<std::uint64_t> cached_input_tokens;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::vector<ToolCallOut> tool_calls;  // in reply order
  std::optional<std::string> text;
  std::optional<std::string> served_model;
  std::optional<std::string> served_region;
  // EndTurn, the first alternative.
  StopReason stop_reason;
  std::optional<core::Json> provider_content;
};

// Every failure of a tool-calling request. The run driver turns the flags
// into a failure cause: context_overflow first, then retryable.
struct ToolCallError {
  std::string message;
  bool retryable = false;          // transport failure, HTTP 429 or 5xx
  bool context_overflow = false;   // the prompt is too long for the model
};

using ToolCallResult = std::expected<ToolCallResponse, ToolCallError>;

// Per-client request-body settings. Fixed when the client is built.
struct RequestProfile {
  core::Json extra_body = core::Json::object();  // keys merged into every body
  bool use_max_completion_tokens = false;
  bool omit_temperature = false;

  // Sets each key of extra_body in `body`, replacing what a builder wrote
  // there (a shallow merge). A body that is not an object is left alone.
  void apply_extra(core::Json& body) const;
  // Absent for the default profile; otherwise 64 lower-case hex digits of a
  // keyed MAC over the profile's compact, key-sorted form. Stable for one
  // profile, independent of the order extra_body's keys were inserted in.
  std::optional<std::string> digest() const;

  bool is_default() const {
    return !use_max_completion_tokens && !omit_temperature &&
           (extra_body.is_null() || extra_body.empty());
  }
};

// Receives each text fragment of a streamed reply as it arrives.
using TextSink = std::function<void(std::string_view)>;

class ToolCallLlm {
 public:
  virtual ~ToolCallLlm() = default;
  ToolCallLlm() = default;
  ToolCallLlm(const ToolCallLlm&) = delete;
  ToolCallLlm& operator=(const ToolCallLlm&) = delete;

  // The configured model name.
  virtual std::string model() const = 0;
  // "anthropic", "ollama", or the label an OpenAI-compatible client carries.
  virtual std::string provider() const = 0;
  // Context size in tokens, when known.
  virtual std::optional<std::uint64_t> context_window() const { return std::nullopt; }
  // The temperature the model is actually given for a requested one.
  virtual std::optional<double> effective_temperature(double requested) const { return requested; }
  // Price of one reply in millionths of a US dollar.
  virtual std::optional<std::uint64_t> price_usd_micros(const ToolCallResponse&) const {
    return std::nullopt;
  }
  virtual std::optional<std::string> region() const { return std::nullopt; }
  virtual std::optional<std::string> tag() const { return std::nullopt; }
  // Fingerprint of the client's RequestProfile (RequestProfile::digest).
  virtual std::optional<std::string> request_profile_digest() const { return std::nullopt; }
  // One blocking request.
  virtual ToolCallResult call(const ToolCallRequest& request) const = 0;
  // A streamed request handing text deltas to `sink` as they arrive.
  virtual ToolCallResult call_streaming(const ToolCallRequest& request,
                                        const TextSink& sink) const = 0;
  // True when price_usd_micros gives prices: a reply is marked as priced
  // only then, so that an absent price reads as "unknown", not as free.
  virtual bool prices_replies() const { return false; }
};

}  // namespace kelno::run
