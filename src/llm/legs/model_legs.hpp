#pragma once
// The pieces the provider clients share to serve the loop's model legs:
// one request text (a JSON object with "loop", "op", "instructions" and the
// op's data) becomes one chat exchange of a system text and a user message,
// with JSON output asked for in the form each provider accepts.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"
#include "llm/http/transport.hpp"
#include "llm/loop_error.hpp"

namespace kelno::llm::legs {

// The request's "op" text; empty when there is none.
std::string request_op(std::string_view request);

// {"model":…} for a probe request, answered without the network.
std::optional<std::string> probe_reply(std::string_view request, std::string_view model);

struct SplitRequest {
  std::string system;
  std::string user;  // compact JSON, keys ascending; "null" for a non-JSON request
};
// "instructions" becomes the system text (when a text) and leaves the user
// text in every case.
SplitRequest split_request(std::string_view request);

// The structured-output schema of a loop op, matched exactly; none for
// probe, the empty op and every op not listed.
std::optional<core::Json> op_schema(std::string_view op);

// One POST on a fresh client; 400 and above fail without reading the
// body. Every failure is LOP-E050; `failed_status`, when given, receives the
// status of a refused request (0 for every other failure).
std::expected<core::Json, LoopError> post_json(const std::string& url, const http::Headers& headers,
                                               const core::Json& body, const http::Limits& limits,
                                               long* failed_status = nullptr);

}  // namespace kelno::llm::legs
