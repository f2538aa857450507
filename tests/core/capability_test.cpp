/*
 * Turns capability declarations written as JSON into objects and asks them whether outgoing
 * requests are permitted. Text goes through Declaration::parse first, and a declaration that
 * parses is then queried with permits, so the tables cover refusals at declaration time and the
 * later tests cover refusals per request. Transfer limits take a separate route through
 * validate_transfer_limits. Expected messages are nearly always compared in full, so rewording a
 * refusal means editing the matching row here.
 */
#include "core/capability/declaration.hpp"

#include <gtest/gtest.h>

namespace kelno::core::capability {
namespace {

// Folds both outcomes into one string, "ok" or the error, so a table row can state either with a
// single expected value.
std::string parse_error(const char* text) {
  auto d = Declaration::parse(nlohmann::json::parse(text));
  return d ? "ok" : d.error();
}

// Dereferences the result unchecked, so the text must be a valid declaration; rows expected to
// fail belong with parse_error.
Declaration parse_declaration(const char* text) { return *Declaration::parse(nlohmann::json::parse(text)); }

// The result of permits has the opposite sense to that of parse: a value is the refusal and an
// empty result means the request may go ahead.
std::string deny(const Declaration& d, std::string_view url, std::string_view method = "GET",
                 std::optional<std::string_view> cred = std::nullopt,
                 std::vector<std::string> headers = {}) {
  auto r = d.permits(url, method, cred, headers);
  return r ? r->to_string() : "permitted";
}

// Some rows fix which problem wins. With hosts empty and 'zz' present, the unknown key is reported
// ahead of the empty list. The method row complains about the second entry and quotes it in upper
// case, 'BREW' for "brew". An empty array parses, while null and {} do not.
TEST(CapabilityParse, RefusalTable) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {"null", "'capabilities' must be an array of capability objects"},
      {"{}", "'capabilities' must be an array of capability objects"},
      {"[]", "ok"},
      {"[1]", "each 'capabilities' entry must be an object"},
      {R"([{"http":{},"blob":{}}])", "each 'capabilities' entry must name exactly one capability, e.g. {\"http\": \u2026}"},
      {R"([{"ftp":{}}])", "'capabilities' entry 'ftp' is not recognized; accepted: http, blob"},
      {R"([{"http":[]}])", "'capabilities' entry 'http' must be an object"},
      {R"([{"http":{"hosts":[],"zz":1}}])", "'capabilities.http' key 'zz' is not recognized; accepted: hosts, methods, path_prefixes, credentials, headers"},
      {R"([{"http":{"hosts":[]}}])", "'capabilities.http.hosts' must be a non-empty array of URL prefixes"},
      {R"([{"http":{"hosts":[1]}}])", "'capabilities.http.hosts' entries must be strings"},
      {R"([{"http":{"hosts":["api"]}}])", "capabilities.http.hosts entry \"api\": must be a URL with a scheme, e.g. https://api.example.com"},
      {R"([{"http":{"hosts":["https://[::1]:x"]}}])", "capabilities.http.hosts entry \"https://[::1]:x\": port is not a number"},
      {R"([{"http":{"hosts":["https://[::1"]}}])", "capabilities.http.hosts entry \"https://[::1\": unterminated IPv6 literal"},
      {R"([{"http":{"hosts":["https://*"]}}])", "capabilities.http.hosts entry \"https://*\": a bare '*' allows the whole internet — name the hosts, or omit the allowlist entirely to say so explicitly"},
      {R"([{"http":{"hosts":["https://a/v1"]}}])", "capabilities.http.hosts entry \"https://a/v1\": must not include a path — this allows hosts, not paths"},
      {R"([{"http":{"hosts":["https://a"],"methods":["fetch","brew"]}}])", "'capabilities.http.methods' entry 'BREW' is not an HTTP method this build issues; accepted: GET, HEAD, POST, PUT, PATCH, DELETE"},
      {R"([{"http":{"hosts":["https://a"],"methods":"GET"}}])", "'capabilities.http.methods' must be an array of strings"},
      {R"([{"http":{"hosts":["https://a"],"path_prefixes":["v1"]}}])", "'capabilities.http.path_prefixes' entry 'v1' must start with '/'"},
      {R"([{"http":{"hosts":["https://a"],"headers":["Bad Header"]}}])", "'capabilities.http.headers' entry 'Bad Header' is not a valid HTTP header name"},
      {R"([{"http":{"hosts":["https://a"],"headers":["COOKIE"]}}])", "'capabilities.http.headers' entry 'COOKIE' is set by the broker and cannot be declared; name a credential instead"},
      {R"([{"blob":{"read":true}},{"blob":{"read":true}}])", "'capabilities' declares 'blob' more than once"},
      {R"([{"blob":{}}])", "'capabilities.blob' must name 'read'"},
      {R"([{"blob":{"read":"yes"}}])", "'capabilities.blob.read' must be a boolean"},
      {R"([{"blob":{"read":true,"write":true}}])", "'capabilities.blob' key 'write' is not recognized; accepted: read"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.json), c.expected) << c.json;
}

// A request has to match on host, path and method together, so the cases below vary one part at a
// time to show which refusal comes back.
TEST(CapabilityPermits, HostsMethodsAndPaths) {
  EXPECT_EQ(deny(parse_declaration("[]"), "https://a/x"), "asked for a 'http' capability its Definition does not declare");
  // Normalization happens at parse: the slash after the host does not count as a path, and " get "
  // is trimmed and upper-cased, which makes it a duplicate of "GET" and leaves one method.
  Declaration d = parse_declaration(R"([{"http":{"hosts":["https://api/"],"path_prefixes":["/v1/"],"methods":[" get ","GET"]}}])");
  EXPECT_EQ(d.http[0].methods.size(), 1u);
  // User info does not affect the host match, and the query is not part of the path check, so
  // "/admin" after the question mark does no harm.
  EXPECT_EQ(deny(d, "https://user@api/v1/items?next=/admin"), "permitted");
  // An https entry without a port stands for 443, so 8443 is a different host entry.
  EXPECT_EQ(deny(d, "https://api:8443/v1/x"), "tried to reach 'https://api:8443/v1/x', which its declared capability does not name");
  EXPECT_EQ(deny(d, "HTTPS://api/v1/x"), "tried to reach 'HTTPS://api/v1/x', which its declared capability does not name");
  // These paths begin with the declared "/v1/" as plain text but could resolve elsewhere through
  // dot segments, percent-encoding or a backslash. A bare prefix comparison would let them pass.
  // The refusal quotes the path as it was given, not a decoded form.
  for (const char* path : {"/v1/../admin", "/v1/%2E%2e/admin", "/v1/%2fadmin", "/v1/a\\b"})
    EXPECT_EQ(deny(d, std::string("https://api") + path),
              std::string("tried to reach path '") + path + "', which is outside its declared path_prefixes");
  EXPECT_EQ(deny(d, "https://api/v1/x", "POST"), "tried to issue POST, which its declared capability does not permit");
  // The wildcard covers subdomains at more than one depth, here a.b, but not the bare domain
  // itself.
  Declaration wild = parse_declaration(R"([{"http":{"hosts":["https://*.example.com"]}}])");
  EXPECT_EQ(deny(wild, "https://a.b.example.com/"), "permitted");
  EXPECT_NE(deny(wild, "https://example.com/"), "permitted");
  // An explicit 443 in the declaration matches a URL with no port, since both come to the https
  // default.
  EXPECT_EQ(deny(parse_declaration(R"([{"http":{"hosts":["https://[::1]:443"]}}])"), "https://[::1]/x"), "permitted");
  // Without a port, an IPv6 literal takes the scheme's.
  EXPECT_EQ(deny(parse_declaration(R"([{"http":{"hosts":["https://[::1]"]}}])"), "https://[::1]:443/x"), "permitted");
}

// Two capabilities are declared, and one of them alone must cover the whole request; host,
// credential and headers are not pooled across them.
TEST(CapabilityPermits, CredentialsAndHeadersAcrossCapabilities) {
  // The trailing space in "X-Trace " is trimmed at parse, and the lookup ignores case, so the
  // request's X-TRACE matches.
  Declaration d = parse_declaration(R"([{"http":{"hosts":["https://a"],"headers":["X-Trace "]}},
                            {"http":{"hosts":["https://b"],"credentials":["gh"]}}])");
  EXPECT_EQ(deny(d, "https://a/x", "GET", std::nullopt, {"X-TRACE"}), "permitted");
  // Host a is in the first capability and gh in the second, which gets its own message; the
  // unknown 'zz' below gets the plainer one.
  EXPECT_EQ(deny(d, "https://a/x", "GET", "gh"),
            "tried to send credential 'gh' to 'https://a/x' — it declares both, but no single capability pairs them");
  EXPECT_EQ(deny(d, "https://a/x", "GET", "zz"),
            "asked for credential 'zz', which its declared capability does not name");
  // Host and credential agree in the second capability, so the undeclared header is what remains
  // to refuse.
  EXPECT_EQ(deny(d, "https://b/x", "GET", "gh", {"X-Other"}),
            "tried to set header 'X-Other', which its declared capability does not name");
}

// The top value is inclusive: 33554432 is 32 * 1024 * 1024 and passes, one more is refused. A null
// limit is accepted like an omitted one. In the last row both limits are zero and the response
// limit is reported, although the request limit stands first in the text.
TEST(TransferLimits, CeilingsTable) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"max_response_bytes":33554432})", "ok"},
      {R"({"max_response_bytes":null})", "ok"},
      {R"({"max_response_bytes":33554433})", "runtime_limits.max_response_bytes is 33554433, above the 33554432-byte (32 MiB) hard maximum for one brokered transfer — refused rather than clamped"},
      {R"({"max_response_bytes":0})", "runtime_limits.max_response_bytes is 0 — a transfer ceiling of zero bytes admits nothing; omit it for the 1048576-byte default"},
      {R"({"max_request_bytes":-1})", "runtime_limits.max_request_bytes must be a positive integer byte count, got -1"},
      {R"({"max_request_bytes":1.5})", "runtime_limits.max_request_bytes must be a positive integer byte count, got 1.5"},
      {R"({"max_request_bytes":"10"})", "runtime_limits.max_request_bytes must be a positive integer byte count, got \"10\""},
      {R"({"max_request_bytes":0,"max_response_bytes":0})", "runtime_limits.max_response_bytes is 0 — a transfer ceiling of zero bytes admits nothing; omit it for the 1048576-byte default"},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(c.json);
    // The limits are passed by pointer, so the parsed JSON is kept in a local that outlives the
    // call.
    auto r = validate_transfer_limits(&j);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace kelno::core::capability
