/*
 * Builds the request a tool-calling call sends and turns what comes back into parsed JSON or a
 * ToolCallError. prepare() fills an Outgoing with url, body, headers and the secrets behind those
 * headers. Failures then take one of two routes: transport_error() when no usable answer arrived,
 * classify_status() when the server answered outside 2xx. Error texts are masked separately,
 * through Outgoing::redacted(), which needs the secrets prepare() recorded.
 */
#include "llm/toolcall/exchange.hpp"

#include "core/anon/hmac.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::llm::toolcall {
namespace {

// Counted in code points by first_chars, so the detail can take up to 1200 bytes of UTF-8.
constexpr std::size_t kDetailChars = 300;

}  // namespace

// Steps by the length each lead byte announces, so a cut never splits a character: for "aé€" and n
// = 2, i goes 0, 1, 3 and three bytes are returned. A sequence cut short at the end can carry i
// past the text, hence the cap.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < n; ++seen) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Header values are wiped too, since they carry the credential as well as `secrets` does. A
// moved-from Outgoing has empty vectors and wipes nothing.
Outgoing::~Outgoing() {
  for (std::string& s : secrets) core::anon::wipe(s.data(), s.size());
  for (auto& [_, value] : headers) core::anon::wipe(value.data(), value.size());
}

ToolCallError Outgoing::redacted(ToolCallError e) const {
  for (const std::string& s : secrets) e.message = provider::redact(std::move(e.message), s);
  return e;
}

std::expected<Outgoing, ToolCallError> prepare(std::string url, const core::Json& body,
                                               const provider::Credential* credential, provider::AuthScheme scheme,
                                               const http::Headers& extra) {
  Outgoing out;
  out.url = std::move(url);
  // Serialized before the credential is asked, because authorize() is handed the very bytes that
  // will be sent.
  out.body = core::write_sorted(body);
  if (credential != nullptr) {
    auto listed = credential->authorize({"POST", out.url, out.body});
    if (!listed) return std::unexpected(ToolCallError{listed.error().to_string(), false, false});
    // A list that is present but empty still counts as an answer: no header is added and the token
    // is not tried.
    if (*listed) {
      for (auto& [name, value] : **listed) {
        // Copied before the next line moves the value away; in the other order the recorded secret
        // could be empty and redaction would miss it.
        out.secrets.push_back(value);
        out.headers.emplace_back(std::move(name), std::move(value));
      }
    } else {
      auto token = credential->token();
      if (!token) return std::unexpected(ToolCallError{token.error().to_string(), false, false});
      out.headers.push_back(provider::auth_header(scheme, *token));
      out.secrets.push_back(std::move(*token));
    }
  }
  for (const auto& h : extra) out.headers.push_back(h);
  return out;
}

ToolCallError classify_status(const std::string& url, long status, std::string_view body) {
  ToolCallError e{"", status == 429 || (status >= 500 && status <= 599), false};
  std::string detail;
  if (auto value = core::parse_json(body); value && value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && error->is_object()) {
      auto code = error->find("code");
      if (code != error->end() && code->is_string() && code->get_ref<const std::string&>() == "context_length_exceeded") {
        e.context_overflow = true;
        // Overrides the flag taken from the status: a 429 with this code starts out retryable and
        // ends up not.
        e.retryable = false;
      }
      auto message = error->find("message");
      if (message != error->end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
        detail = " \xE2\x80\x94 " + first_chars(message->get_ref<const std::string&>(), kDetailChars);
      }
    }
  }
  e.message = url + ": HTTP " + std::to_string(status) + detail;
  return e;
}

http::Stop http_stop(const run::CallStop& stop) { return http::Stop{stop.deadline, stop.flag}; }

ToolCallError transport_error(const std::string& url, std::string_view read_prefix, const http::Failure& failure) {
  switch (failure.kind) {
    case http::FailureKind::Read: return ToolCallError{std::string(read_prefix) + failure.message, true, false};
    case http::FailureKind::TooLarge: return ToolCallError{std::string(read_prefix) + failure.message, false, false};
    case http::FailureKind::Transport:
    case http::FailureKind::Stopped: break;
  }
  return ToolCallError{url + ": " + failure.message, true, false};
}

// The status is tested before parsing, so a refusal with a non-JSON body is still reported by its
// status. Nothing is masked here, as the secrets are not passed in.
std::expected<core::Json, ToolCallError> post_bytes_classified(const std::string& url, const http::Headers& headers,
                                                               std::string_view body, const http::Limits& limits,
                                                               const http::Stop& stop) {
  auto reply = http::post(url, headers, body, limits, stop);
  if (!reply) return std::unexpected(transport_error(url, "read response: ", reply.error()));
  if (reply->status < 200 || reply->status > 299) return std::unexpected(classify_status(url, reply->status, reply->body));
  auto value = core::parse_json(reply->body);
  if (!value) return std::unexpected(ToolCallError{"decode response: " + value.error().to_string(), false, false});
  return std::move(*value);
}

}  // namespace kelno::llm::toolcall
