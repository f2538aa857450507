#pragma once
// The HTTP side of a tool-calling call: authentication headers from the
// client's credential, the POST itself, and the classification of a
// refused request into a ToolCallError with its two flags. Shared by the
// blocking and the streamed calls, so that both record the same failure
// for the same reply.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "llm/http/transport.hpp"
#include "llm/provider/credential.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::llm::toolcall {

using run::ToolCallError;

// Everything a call sends, plus the secrets it sent: each is replaced by
// "[redacted-credential]" in any error text the call returns.
struct Outgoing {
  std::string url;
  http::Headers headers;
  std::string body;
  std::vector<std::string> secrets;

  Outgoing() = default;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  Outgoing(Outgoing&&) = default;
  Outgoing& operator=(Outgoing&&) = default;
  ~Outgoing();

  ToolCallError redacted(ToolCallError e) const;
};

// Serializes `body`, then asks the credential (when there is one) for its
// headers, falling back to its token under `scheme`; `extra` follows.
std::expected<Outgoing, ToolCallError> prepare(std::string url, const core::Json& body,
                                               const provider::Credential* credential, provider::AuthScheme scheme,
                                               const http::Headers& extra);

// "{url}: HTTP {status}{detail}": 429 and 5xx retryable; an error code
// "context_length_exceeded" marks the prompt as too long (and not
// retryable) whatever the status; the provider's message, at most 300
// characters, follows " — ".
ToolCallError classify_status(const std::string& url, long status, std::string_view body);

// The first `n` characters (Unicode scalar values) of well-formed UTF-8.
std::string first_chars(std::string_view text, std::size_t n);

// The transport's stop for a call's own.
http::Stop http_stop(const run::CallStop& stop);

// A failure of the transport itself. An answer over the size cap is not
// retryable (asking again fetches it again); every other one is.
ToolCallError transport_error(const std::string& url, std::string_view read_prefix, const http::Failure& failure);

// One blocking POST: a 2xx body parsed as JSON, everything else a
// classified failure.
std::expected<core::Json, ToolCallError> post_bytes_classified(const std::string& url, const http::Headers& headers,
                                                               std::string_view body, const http::Limits& limits,
                                                               const http::Stop& stop = {});

}  // namespace kelno::llm::toolcall
