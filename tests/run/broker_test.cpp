/*
 * Drives a live broker over loopback HTTP and checks both what a caller is answered and what the
 * broker records. A test starts a broker with grants, an egress policy and credentials, posts a
 * JSON request for an upstream URL under a caller's token, then reads back calls, attempts,
 * refusals or blob reads. Declarations, stores, record keepers and deadlines are set on the
 * running broker before the requests that depend on them. Fixture tests share one set of upstream
 * routes, while others bring an upstream with its own timing or call the record and text helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "broker_client.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "cal/memory_dir.hpp"
#include "core/json/json_reader.hpp"
#include "loopback_server.hpp"
#include "run/broker/broker.hpp"
#include "run/broker/broker_state.hpp"
#include "run/broker/dispatch.hpp"
#include "run/broker/egress_adapter.hpp"
#include "run/egress/address_check.hpp"
#include "store/blob/blob_store.hpp"
#include "store/open.hpp"

namespace kelno::run::broker {
namespace {

using test::Answer;
using test::broker_call;

// Turns JSON text into a capability declaration. The text must be well-formed JSON, since that
// parse is unwrapped with value(). A list the declaration parser rejects fails the test but yields
// an empty declaration, so later checks still run.
core::capability::Declaration declaration(const std::string& json) {
  auto parsed = core::capability::Declaration::parse(core::parse_json(json).value());
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a successful parse.
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed.value_or(core::capability::Declaration{});
}

// With no policy given the broker is unrestricted, which is what lets undeclared callers reach the
// loopback upstream. Arguments must be ones the broker accepts, because the result is dereferenced
// after a non-fatal check.
std::shared_ptr<Broker> start(EgressGrants grants, egress::EgressPolicy policy = egress::EgressPolicy::unrestricted(),
                              std::map<std::string, CredentialSource, std::less<>> credentials = {}) {
  auto b = Broker::start(std::move(policy), std::move(credentials), std::move(grants), "RUN-E022");
  EXPECT_TRUE(b) << b.error();
  return *b;
}

egress::EgressPolicy allowing(const std::string& prefix) {
  auto config = core::parse_json(R"({"int:allowed_outbound_hosts":[")" + prefix + R"("]})").value();
  return egress::EgressPolicy::from_config(&config).value();
}

// Echoes what reached the upstream on one line, so a test can read it out of the broker's answer.
// Lookups use lower-case header names, and "-" marks an absent header: a bare GET gives "GET
// /final auth=- key=- body=".
std::string upstream_body(const test::SeenRequest& r) {
  std::string auth = r.headers.contains("authorization") ? r.headers.at("authorization") : "-";
  std::string key = r.headers.contains("x-api-key") ? r.headers.at("x-api-key") : "-";
  return r.method + " " + r.target + " auth=" + auth + " key=" + key + " body=" + r.body;
}

// Routes of the upstream every broker test talks to.
std::string route(const test::SeenRequest& r, int port) {
  const std::string& t = r.target;
  std::string other = "http://localhost:" + std::to_string(port);
  if (t == "/r302") return test::http_response(302, "", {{"Location", "/final"}});
  if (t == "/r303") return test::http_response(303, "", {{"Location", "/final"}});
  if (t == "/r307") return test::http_response(307, "temporary", {{"Location", "/final"}});
  if (t == "/r301-bare") return test::http_response(301, "no location");
  // The Location holds a control byte: the hex escape also takes the following a, giving 0x1A
  // before the l. Redirects expects this 302 to come back as it stands instead of being followed.
  if (t == "/rbad") return test::http_response(302, "kept", {{"Location", "/fin\x01al"}});
  if (t == "/rftp") return test::http_response(302, "", {{"Location", "ftp://files/x"}});
  // Port 1 on loopback is expected to refuse connections, so a broker that does follow this
  // redirect ends with an upstream failure rather than an answer.
  if (t == "/rprivate") return test::http_response(302, "", {{"Location", "http://127.0.0.1:1/x"}});
  if (t == "/off") return test::http_response(302, "", {{"Location", other + "/back"}});
  if (t == "/back") return test::http_response(302, "", {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/final"}});
  // /chain/n gives n redirects and then a 200, so /chain/2 goes to /chain/1, then /chain/0, which
  // answers "end". The 7 below is the length of "/chain/".
  if (t.starts_with("/chain/")) {
    int n = std::stoi(t.substr(7));
    if (n == 0) return test::http_response(200, "end");
    return test::http_response(302, "", {{"Location", "/chain/" + std::to_string(n - 1)}});
  }
  // The byte 0xFF cannot occur in UTF-8. It sits at index 2, the position the expected refusal
  // names.
  if (t == "/bytes") return test::http_response(200, "ok\xff");
  // The number in the path is the body size, so /big/6 answers six letters, one more than a
  // five-byte ceiling allows.
  if (t.starts_with("/big/")) return test::http_response(200, std::string(std::stoul(t.substr(5)), 'a'));
  if (t == "/reflect") return test::http_response(200, "seen " + upstream_body(r));
  // Puts the received key into the media type, a place outside the body where a credential could
  // come back. The lookup throws when the header is absent, so requests here must use the
  // credential sent as X-Api-Key.
  if (t == "/mime") return test::http_response(200, "x", {{"Content-Type", "text/" + r.headers.at("x-api-key")}});
  if (t == "/typed") return test::http_response(200, "x", {{"Content-Type", "Text/HTML; charset=utf-8"}});
  if (t == "/500") return test::http_response(500, "broken");
  if (t == "/401") return test::http_response(401, "no");
  // Targets with no rule of their own, such as /x and /final, echo the request.
  return test::http_response(200, upstream_body(r));
}

// GoogleTest builds a new fixture object for each test, so a test's upstream starts with an empty
// request log and its counts do not include another test's traffic.
class BrokerTest : public ::testing::Test {
 protected:
  // The handler captures the fixture and asks for the port when a request arrives, not while the
  // server is still being constructed, when no port could be read yet.
  BrokerTest() : upstream_([this](const test::SeenRequest& r) { return route(r, upstream_.port()); }) {}

  std::string up(std::string_view path) const { return upstream_.url(path); }
  // A body asking for `path` of the upstream, with extra members.
  std::string req(std::string_view path, std::string_view extra = "") const {
    std::string body = R"({"url":")" + up(path) + "\"";
    if (!extra.empty()) body += "," + std::string(extra);
    return body + "}";
  }

  test::LoopbackServer upstream_;
};

// Covers three ways a caller gets a token: by a grant of its own, not at all, or through the
// default grant.
TEST_F(BrokerTest, TokensAndCallers) {
  auto named = start(EgressGrants{}.grant("a", CallerGrant{}).grant("b", CallerGrant{}));
  // A second broker with identical grants, alive at the same time, shows that tokens and the
  // listening address belong to a broker and do not derive from the grants.
  auto again = start(EgressGrants{}.grant("a", CallerGrant{}).grant("b", CallerGrant{}));
  for (const auto& [caller, token] : named->tokens()) {
    EXPECT_EQ(token.size(), 48u);
    // The 48 characters must be lower-case hex, which amounts to 24 bytes. Framing relies on the
    // lower case when it sends an upper-cased token.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(token, again->tokens().at(caller));
  }
  EXPECT_NE(named->url(), again->url());
  EXPECT_TRUE(named->url().starts_with("http://127.0.0.1:"));
  EXPECT_FALSE(named->token_for("c"));
  EXPECT_FALSE(named->default_token());

  auto none = start(EgressGrants{});
  EXPECT_TRUE(none->tokens().empty());
  EXPECT_FALSE(none->token_for("a"));
  // Without grants there is no token to present, and an empty one must not match anything by
  // accident.
  EXPECT_EQ(broker_call(none->url(), "", req("/x")).status, 401);

  EgressGrants with_default = EgressGrants{}.grant("own", CallerGrant{});
  // The default grant gives callers without an entry one shared token, while a named caller keeps
  // its own.
  with_default.default_grant = CallerGrant{};
  auto defaulted = start(std::move(with_default));
  EXPECT_EQ(defaulted->token_for("anyone"), defaulted->default_token());
  EXPECT_NE(defaulted->token_for("own"), defaulted->default_token());
  Answer a = broker_call(defaulted->url(), *defaulted->default_token(), req("/x"));
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(defaulted->calls().size(), 1u);
  // The default token is shared, so the broker cannot tell who used it and records an empty caller
  // name.
  EXPECT_EQ(defaulted->calls()[0].caller, "");
}

// Writes HTTP by hand so that headers, lengths and paths can take shapes a normal client would not
// send.
TEST_F(BrokerTest, Framing) {
  auto b = start(EgressGrants{}.grant("t", CallerGrant{}));
  const std::string token = *b->token_for("t");
  const int port = test::port_of(b->url());
  // Adds the blank line that ends the head. The head passed in must already end its last header
  // with CRLF, or that line would close the header instead.
  auto raw = [&](const std::string& head, const std::string& body = "") {
    return test::send_raw(port, head + "\r\n" + body);
  };
  std::string body = req("/x");
  std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";

  // Two token headers, the first wrong and the second right, in different letter case. The request
  // passes, so header names match without regard to case and a wrong value does not hide a valid
  // one after it.
  Answer two = raw("POST / HTTP/1.1\r\nX-Kelno-Egress-Token: nope\r\nx-kelno-egress-token: " + token + "\r\n" + length, body);
  EXPECT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(two.head.substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_NE(two.head.find("\r\nConnection: close\r\n"), std::string::npos);
  // The connection is closed after the answer, yet the length must still match the body, so a
  // client can tell a complete answer from a cut one.
  EXPECT_NE(two.head.find("\r\nContent-Length: " + std::to_string(two.body.size()) + "\r\n"), std::string::npos);

  std::string upper = token;
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  // Changing the case of the hex letters must make the token unknown, since tokens compare
  // exactly.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Answer shouted = raw("POST / HTTP/1.1\r\nX-Kelno-Egress-Token: " + upper + "\r\n" + length, body);
  EXPECT_EQ(shouted.status, 401);
  EXPECT_EQ(shouted.body, R"({"code":"RUN-E022","error":"missing or unknown X-Kelno-Egress-Token"})");

  // 1048577 is one byte over 1 MiB. No body follows, so the 413 must come from the announced
  // length alone, before the broker waits for any bytes.
  Answer big = raw("POST / HTTP/1.1\r\nX-Kelno-Egress-Token: " + token + "\r\nContent-Length: 1048577\r\n");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"body too large"})");
  // The same oversized length without a token gives 401, which shows that the caller is identified
  // before the size is judged.
  Answer big_anonymous = raw("POST / HTTP/1.1\r\nContent-Length: 1048577\r\n", std::string(1048577, 'x'));
  EXPECT_EQ(big_anonymous.status, 401);

  // /blobs reaches the blob route although it is not exactly /blob, while /x/blob below does not:
  // the route depends on how the path begins.
  Answer blob = raw("GET /blobs HTTP/1.1\r\nX-Kelno-Egress-Token: " + token + "\r\nContent-Length: 2\r\n", "{}");
  EXPECT_EQ(blob.status, 403);
  EXPECT_NE(blob.body.find("asked to read a blob"), std::string::npos);
  Answer not_blob = raw("GET /x/blob HTTP/1.1\r\nX-Kelno-Egress-Token: " + token + "\r\nContent-Length: 2\r\n", "{}");
  EXPECT_EQ(not_blob.status, 502);  // the egress route: an empty URL the client cannot use
  Answer trailing = raw("POST / HTTP/1.1\r\nX-Kelno-Egress-Token: " + token + "\r\nContent-Length: 3\r\n", "{}x");
  EXPECT_EQ(trailing.status, 400);
  EXPECT_TRUE(trailing.body.starts_with(R"({"error":"bad egress request: trailing characters)")) << trailing.body;
  // With no Content-Length the body counts as empty, and the error comes from parsing an empty
  // text.
  Answer empty = raw("POST / HTTP/1.1\r\nX-Kelno-Egress-Token: " + token + "\r\n");
  EXPECT_TRUE(empty.body.starts_with(R"({"error":"bad egress request: EOF while parsing)")) << empty.body;
  // Ten bytes are announced and two arrive, so the request never becomes complete. Zero is not an
  // HTTP status; it marks that no answer was read.
  Answer short_body = raw("POST / HTTP/1.1\r\nX-Kelno-Egress-Token: " + token + "\r\nContent-Length: 10\r\n", "{}");
  EXPECT_EQ(short_body.status, 0);
}

// One row per line of the request handler's summary of answers.
TEST_F(BrokerTest, SummaryOfAnswers) {
  cal::testing_support::MemoryDir dir;
  auto facade = cal::KelnoFacade::with_session(dir.open("m.db"), "shared", "alice");
  // Ten bytes, chosen to exceed the four-byte upload ceiling declared for 'decl' below.
  const std::string stored = "0123456789";
  auto ref = facade->with_store([&](store::Kelno& s) {
    return store::put_blob(s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stored.data()),
                                                            stored.size()));
  });
  ASSERT_TRUE(ref);

  ::setenv("KT_BROKER_KEY", "key-value-1234", 1);
  // The name 'unknown' is granted further down but deliberately has no source here, so its row
  // passes the grant check and fails at the lookup.
  std::map<std::string, CredentialSource, std::less<>> creds;
  // The header: form names the header that carries the variable's value. The other two specs are a
  // plain variable and a command that exits with 4, so 'broken' has no value to attach.
  creds.emplace("k", CredentialSource::from_spec("header:X-Api-Key=KT_BROKER_KEY")->first);
  creds.emplace("owned", CredentialSource::from_spec("KT_BROKER_KEY")->first);
  creds.emplace("broken", CredentialSource::from_spec("cmd:exit 4")->first);
  auto other = core::capability::AllowedHost::parse_host_pattern("elsewhere.example", "t").value();
  // The writer holds more than can succeed, so that its rows get past the grant checks and reach
  // later ones. TRACE is granted but unsupported, and 'paired' is granted for a host other than
  // the upstream.
  auto grants = EgressGrants{}
                    .grant("plain", CallerGrant{})
                    .grant("writer", CallerGrant{}
                                         .method("POST")
                                         .method("GET")
                                         .method("TRACE")
                                         .method("PUT")
                                         .credential("k")
                                         .credential("owned")
                                         .credential("broken")
                                         .credential("unknown")
                                         .credential_for("paired", {other}))
                    .grant("decl", CallerGrant{}.method("POST").method("GET").method("PUT"))
                    .grant("zero", CallerGrant{})
                    .grant("tiny", CallerGrant{})
                    .grant("big", CallerGrant{});
  // Both brokers have the same grants and differ in policy. A declared caller may reach loopback
  // only where the allow-list names it, so rows that need a declared caller to get through to the
  // upstream use the second one.
  auto open = start(grants, egress::EgressPolicy::unrestricted(), creds);
  auto listed = start(grants, allowing("http://127.0.0.1:" + std::to_string(upstream_.port())), creds);
  const std::string cap = R"([{"http":{"hosts":["http://127.0.0.1:)" + std::to_string(upstream_.port()) +
                          R"("],"methods":["GET","POST","PUT"],"headers":["content-type"]}},{"blob":{"read":true}}])";
  for (const auto& b : {open, listed}) {
    // The limits are response bytes, request bytes and number of calls, in that order. Each caller
    // has one value set low: 4 upload bytes for 'decl', 0 calls for 'zero', 0 response bytes for
    // 'tiny' and 5 for 'big'.
    b->declare("decl", declaration(cap.c_str()), {1048576, 4, 100});
    b->declare("zero", declaration(cap.c_str()), {1048576, 1048576, 0});
    // A zero response ceiling is accepted here and reported later, when a request in artifact mode
    // needs a valid one.
    b->declare("tiny", declaration(cap.c_str()), {0, 1048576, 100});
    b->declare("big", declaration(cap.c_str()), {5, 1048576, 100});
    // The credential now belongs to a principal. Nothing binds a principal to this run, so the
    // writer is refused 'owned' even though its grant lists it.
    b->bind_credential_owner("owned", "agent:ops");
  }

  // One request with its expected answer and its expected effect on the refusal list. Malformed
  // requests are answered with an error but leave no refusal, which is why several failing rows
  // have a null reason.
  struct Row {
    const char* name;
    bool listed;  // the broker with an allow-list naming the upstream
    bool store;   // a run-bound memory
    const char* caller;
    std::string body;
    int status;
    std::string answer;  // exact answer, or a prefix when it ends with "…"
    const char* reason;  // nullptr: nothing recorded
  };
  // The two members that together form a valid upload reference, without outer commas, so that
  // rows can add the method or a conflicting header to them.
  const std::string uploaded = "\"body_ref\":\"" + *ref + "\",\"content_type\":\"text/plain\"";
  // Rows run in this order against two shared brokers. Their records pile up, and the checks after
  // the loop depend on the reflected row coming before the delivered one.
  const std::vector<Row> rows = {
      {"unreadable request", false, false, "plain", "{", 400, R"({"error":"bad egress request: …)", nullptr},
      {"invalid header", false, false, "plain", req("/x", R"("headers":{"a b":"1"})"), 400,
       R"({"error":"header 'a b' is not a valid HTTP header name/value"})", nullptr},
      {"broker-owned header", false, false, "plain", req("/x", R"("headers":{"Cookie":"1"})"), 403,
       R"({"code":"RUN-E022","error":"caller 'plain' tried to set header 'Cookie', which the broker owns — name a )"
       R"(credential instead; the broker attaches it and the caller never holds one"})",
       "tried to set the broker-owned header 'Cookie'"},
      {"response mode", false, false, "plain", req("/x", R"("response_mode":"ARTIFACT")"), 400,
       R"j({"error":"unsupported response_mode (expected artifact)"})j", nullptr},
      {"body and body_ref", false, false, "plain", req("/x", R"("body":"a","body_ref":"x")"), 400,
       R"({"error":"body and body_ref are mutually exclusive"})", nullptr},
      {"content_type alone", false, false, "plain", req("/x", R"("content_type":"text/plain")"), 400,
       R"({"error":"content_type is required exactly when body_ref is set"})", nullptr},
      {"duplicate content_type", false, false, "plain",
       req("/x", uploaded + R"(,"headers":{"content-type":"a/b"})"), 400,
       R"({"error":"invalid or duplicate content_type"})", nullptr},
      {"outside the allow-list", true, false, "plain", R"({"url":"https://a.example/x"})", 403,
       R"({"code":"RUN-E022","error":"caller 'plain' tried to reach 'https://a.example:443', which is outside its )"
       R"(declared allowed_outbound_hosts"})",
       "destination outside the declared allowlist"},
      {"artifact method without body_ref", false, false, "plain", req("/x", R"("method":"POST_ARTIFACT")"), 400,
       R"({"error":"artifact method requires body_ref"})", nullptr},
      {"body_ref with a plain method", false, false, "plain", req("/x", uploaded), 400,
       R"({"error":"body_ref requires POST_ARTIFACT, PUT_ARTIFACT, or PATCH_ARTIFACT"})", nullptr},
      {"call ceiling", true, false, "zero", req("/x"), 403,
       R"({"code":"RUN-E022","error":"caller 'zero' has made its 0 permitted brokered calls"})",
       "exceeded its ceiling of 0 brokered calls"},
      {"undeclared capability", false, false, "decl", R"({"url":"https://a.example/x"})", 403,
       R"({"code":"RUN-E022","error":"caller 'decl' tried to reach 'https://a.example/x', which its declared )"
       R"(capability does not name"})",
       "undeclared capability: tried to reach 'https://a.example/x', which its declared capability does not name"},
      {"artifact without memory", false, false, "plain", req("/x", R"("response_mode":"artifact")"), 503,
       R"({"error":"artifact mode requires a run-bound writable memory"})", nullptr},
      {"upload without blob read", false, true, "plain", req("/x", uploaded + R"(,"method":"post_artifact")"), 403,
       R"({"code":"RUN-E022","error":"body_ref requires a declared blob read capability"})", nullptr},
      {"ceiling out of range", true, true, "tiny", req("/x", R"("response_mode":"artifact")"), 400,
       R"({"code":"RUN-E028","error":"RUN-E028: node 'tiny' declares an invalid transfer ceiling: )"
       R"j(max_response_bytes is 0, outside 1..=33554432 — refused rather than clamped. Declare 1..=33554432 bytes )j"
       R"j((32 MiB), or omit it for the 1048576-byte (1 MiB) default"})j",
       nullptr},
      {"private destination", false, false, "decl", req("/x"), 403,
       R"({"code":"RUN-E022","error":"caller 'decl' tried to reach a private or loopback destination — a capability )"
       R"(declaration alone cannot authorize one; the host must name it in allow_hosts"})",
       "private or loopback destination without an explicit allow_hosts entry"},
      {"method not granted", false, false, "plain", req("/x", R"("method":"post")"), 403,
       R"({"code":"RUN-E022","error":"caller 'plain' tried to issue POST, which it is not permitted — a caller that )"
       R"(declares no methods may only read"})",
       "method POST is not permitted for this caller"},
      {"credential owner", false, false, "writer", req("/x", R"("credential":"owned")"), 403,
       R"({"code":"RUN-E022","error":"caller 'writer' may not use credential 'owned' — it is bound to a different )"
       R"(run principal"})",
       "credential 'owned' is bound to principal 'agent:ops', and this run executes as no bound principal"},
      {"credential not granted", false, false, "plain", req("/x", R"("credential":"k")"), 403,
       R"({"code":"RUN-E022","error":"caller 'plain' may not use credential 'k'"})",
       "credential 'k' is not granted to this caller"},
      {"credential for another host", false, false, "writer", req("/x", R"("credential":"paired")"), 403,
       R"({"code":"RUN-E022","error":"caller 'writer' may not send credential 'paired' to this host — the grant )"
       R"(pairs it with a different one"})",
       "credential 'paired' is granted to this caller only for other hosts"},
      {"no such credential", false, false, "writer", req("/x", R"("credential":"unknown")"), 400,
       R"({"error":"no credential named 'unknown' is configured for this run"})", nullptr},
      {"credential did not resolve", false, false, "writer", req("/x", R"("credential":"broken")"), 403,
       R"({"code":"RUN-E022","error":"caller 'writer' could not be given credential 'broken' — its source did not )"
       R"(resolve; the run's audit trail records why"})",
       "credential 'broken': its resolver exited with exit status: 4"},
      {"header carries the credential", false, false, "writer",
       req("/x", R"("credential":"k","headers":{"x-api-key":"mine"})"), 403,
       R"({"code":"RUN-E022","error":"caller 'writer' tried to set header 'x-api-key', which carries a configured )"
       R"(credential on this host — name the credential instead"})",
       "tried to set the broker-owned header 'x-api-key'"},
      {"unsupported method", false, false, "writer", req("/x", R"("method":"trace")"), 400,
       R"({"error":"unsupported method 'TRACE'"})", nullptr},
      {"upload store error", true, true, "decl",
       req("/x", R"("body_ref":"cas://sha256:)" + std::string(64, '0') +
                     R"(","content_type":"a/b","method":"PUT_ARTIFACT")"),
       400, R"({"error":"STO-E001: …)", nullptr},
      {"upload over its ceiling", true, true, "decl", req("/x", uploaded + R"(,"method":"PUT_ARTIFACT")"), 413,
       R"({"code":"RUN-E022","error":"caller 'decl' asked to upload a 10-byte artifact, larger than its 4-byte )"
       R"(max_request_bytes ceiling — refused before any byte was sent upstream"})",
       "artifact upload exceeds its 4-byte ceiling"},
      {"credential reflected in media type", false, false, "writer", req("/mime", R"("credential":"k")"), 502,
       R"({"error":"upstream reflected a credential in media type"})", nullptr},
      {"delivered", false, false, "writer", req("/x", R"("credential":"k","method":"POST","body":"hi")"), 200,
       R"({"body":"POST /x auth=- key=[redacted-credential] body=hi","status":200})", nullptr},
      {"response over its ceiling", true, false, "big", req("/big/6"), 403,
       R"({"code":"RUN-E022","error":"caller 'big' received a response larger than its 5-byte ceiling — refused )"
       R"(rather than truncated"})",
       "response exceeds its 5-byte ceiling"},
      {"response not text", false, false, "plain", req("/bytes"), 502,
       R"j({"code":"RUN-E022","error":"upstream: response body is not UTF-8 text (invalid utf-8 sequence of 1 bytes )j"
       R"j(from index 2) — the broker carries text bodies only, and refuses rather than handing back an empty one )j"
       R"(with the upstream's status"})",
       "response body is not UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2"},
      // An exchange that left and failed is ended on record too.
      {"upstream failure", false, false, "plain", R"({"url":"http://127.0.0.1:1/x"})", 502, R"({"error":"upstream: …)",
       "upstream exchange failed: …"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& b = row.listed ? listed : open;
    // Rebinds for each row, with null as well, so that a row without a memory does not inherit the
    // one from the row before.
    b->bind_artifact_store(row.store ? facade : nullptr);
    // The brokers are shared between rows, so a row is judged by how much the list grew and not by
    // its absolute size.
    const std::size_t refusals_before = b->refusals().size();
    Answer a = broker_call(b->url(), *b->token_for(row.caller), row.body);
    EXPECT_EQ(a.status, row.status);
    if (row.answer.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8. Its length is therefore taken from a string and
      // not counted as one character before the prefix is compared.
      EXPECT_TRUE(a.body.starts_with(row.answer.substr(0, row.answer.size() - std::string("…").size()))) << a.body;
    } else {
      EXPECT_EQ(a.body, row.answer);
    }
    auto refusals = b->refusals();
    if (row.reason) {
      // A fatal check, because the lines below read the last refusal and would otherwise look at
      // an earlier row's record or at an empty list.
      ASSERT_EQ(refusals.size(), refusals_before + 1);
      EXPECT_EQ(refusals.back().caller, row.caller);
      const std::string_view reason = row.reason;
      if (reason.ends_with("…")) {
        EXPECT_TRUE(refusals.back().reason.starts_with(reason.substr(0, reason.size() - std::string_view("…").size())))
            << refusals.back().reason;
      } else {
        EXPECT_EQ(refusals.back().reason, reason);
      }
    } else {
      EXPECT_EQ(refusals.size(), refusals_before);
    }
  }
  // Only the delivered call and the reflected one are recorded as calls.
  auto calls = open->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[1].credential, "k");
  // The digest covers the request body as sent, here the two bytes "hi".
  EXPECT_EQ(calls[1].request_digest, digest_bytes("hi"));
  // The record lists headers the caller set. The key the broker attached appears by its credential
  // name only, so its value stays out of the record.
  EXPECT_EQ(calls[1].headers, (std::map<std::string, std::string>{}));
  EXPECT_FALSE(calls[1].response_ref);
  // The over-ceiling row did get a response from the upstream, yet it is on record as a refusal
  // and not as a call.
  EXPECT_TRUE(listed->calls().empty());
  open->bind_artifact_store(nullptr);
  listed->bind_artifact_store(nullptr);
}

TEST_F(BrokerTest, Redirects) {
  ::setenv("KT_BROKER_TOKEN", "bearer-token-1234567", 1);
  std::map<std::string, CredentialSource, std::less<>> creds;
  // With no header named in the spec the value goes out in Authorization, as the echoed auth field
  // below shows.
  creds.emplace("k", CredentialSource::from_spec("KT_BROKER_TOKEN")->first);
  // May issue POST and nothing else, so a redirect that turns the request into a GET has to be
  // refused for this caller.
  auto only_post = CallerGrant{}.method("POST");
  auto b = start(EgressGrants{}
                     .grant("r", CallerGrant{}.method("GET").method("POST").method("HEAD").credential("k"))
                     .grant("post", std::move(only_post)),
                 egress::EgressPolicy::unrestricted(), creds);
  auto token = *b->token_for("r");
  auto text_of = [](const Answer& a) { return core::parse_json(a.body).value(); };

  // A 302 turns the POST into a GET without its body. The target is on the same origin, so the
  // credential goes along and shows up redacted in the echo.
  Answer post = broker_call(b->url(), token, req("/r302", R"("method":"POST","body":"payload","credential":"k")"));
  ASSERT_EQ(post.status, 200) << post.body;
  EXPECT_EQ(text_of(post)["body"], "GET /final auth=[redacted-credential] key=- body=");
  // The followed chain ends as a single call that counts its hops and names the final URL, not the
  // one asked for.
  EXPECT_EQ(b->calls().back().redirects, 1u);
  EXPECT_EQ(b->calls().back().destination, up("/final"));
  EXPECT_EQ(b->calls().back().credential, "k");

  Answer temporary = broker_call(b->url(), token, req("/r307", R"("method":"POST","body":"p")"));
  // A 307 would require sending the POST and its body again. The broker does not repeat it and
  // hands the 307 to the caller as the result.
  EXPECT_EQ(temporary.body, R"({"body":"temporary","status":307})");

  Answer head = broker_call(b->url(), token, req("/r303", R"("method":"HEAD")"));
  EXPECT_EQ(head.status, 200);
  // A 303 changes a POST to a GET but must leave a HEAD as it is, otherwise the caller would get a
  // body it did not ask for.
  EXPECT_EQ(upstream_.requests().back().method, "HEAD");

  // A redirect status without a Location, or with one that cannot be used as a header value,
  // counts as the final response.
  Answer bare = broker_call(b->url(), token, req("/r301-bare"));
  EXPECT_EQ(bare.body, R"({"body":"no location","status":301})");
  Answer unusable = broker_call(b->url(), token, req("/rbad"));
  EXPECT_EQ(unusable.body, R"({"body":"kept","status":302})");

  // Leaving the first origin drops the credential and the caller's headers
  // for the rest of the chain, also back on the first origin.
  Answer off = broker_call(b->url(), token, req("/off", R"("credential":"k","headers":{"X-Mine":"1"})"));
  ASSERT_EQ(off.status, 200) << off.body;
  // The last three log entries are /off, /back and /final. The first still carries both headers,
  // and the two after the change of origin must carry neither.
  auto seen = upstream_.requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 3].headers.count("authorization"), 1u);
  EXPECT_EQ(seen[seen.size() - 3].headers.count("x-mine"), 1u);
  for (std::size_t i = seen.size() - 2; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].headers.count("authorization"), 0u) << seen[i].target;
    EXPECT_EQ(seen[i].headers.count("x-mine"), 0u) << seen[i].target;
  }
  // The credential was dropped on the way, so the record of the final hop names none.
  EXPECT_FALSE(b->calls().back().credential);
  EXPECT_EQ(b->calls().back().redirects, 2u);

  Answer ten = broker_call(b->url(), token, req("/chain/10"));
  EXPECT_EQ(ten.body, R"({"body":"end","status":200})");
  EXPECT_EQ(b->calls().back().redirects, 10u);
  // Ten hops lead from /chain/11 to /chain/1, whose redirect to /chain/0 would be the eleventh.
  // The error names that target, which is not requested, while /chain/10 above just fits.
  Answer eleven = broker_call(b->url(), token, req("/chain/11"));
  EXPECT_EQ(eleven.status, 403);
  EXPECT_EQ(core::parse_json(eleven.body).value()["error"],
            "caller 'r' followed 10 redirects without reaching a final response — the chain was abandoned at " +
                up("/chain/0"));
  EXPECT_EQ(b->refusals().back().reason, "redirect chain exceeded 10 hops");

  Answer ftp = broker_call(b->url(), token, req("/rftp"));
  EXPECT_EQ(core::parse_json(ftp.body).value()["error"],
            "caller 'r' was redirected to \"ftp://files/x\", which does not resolve to an http(s) URL — refused "
            "rather than guessed at");
  // The refused Location is recorded as the destination as it was received, since it does not
  // resolve to an http(s) URL.
  EXPECT_EQ(b->refusals().back().destination, "ftp://files/x");

  Answer to_get = broker_call(b->url(), *b->token_for("post"), req("/r303", R"("method":"POST")"));
  EXPECT_EQ(to_get.status, 403);
  // The method is checked again for the request a redirect would produce. Without that, a caller
  // could reach a method outside its grant through a 303.
  EXPECT_EQ(b->refusals().back().reason, "redirect would issue GET, which is not permitted for this caller");

  // Undeclared callers follow a redirect to a private address; declared
  // ones do not.
  Answer undeclared = broker_call(b->url(), token, req("/rprivate"));
  // 502 and not 403: the broker accepted the private target and tried to connect, and the
  // connection failed.
  EXPECT_EQ(undeclared.status, 502) << undeclared.body;
  b->declare("r", declaration(R"([{"http":{"hosts":["http://127.0.0.1"]}}])"), {});
}

TEST_F(BrokerTest, DeclaredRedirectToPrivateAddressIsRefused) {
  // An allow-list naming the upstream lets the first request through; the
  // redirect target is checked again under the unrestricted policy only, so
  // use the unrestricted broker and an upstream named by a public-looking
  // alias of a private address when the system resolver knows one.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Uses the same address check as the egress code to learn how this machine resolves its own
  // name.
  auto check = egress::check_destination_addresses(std::string("http://") + host + "/");
  // Whether the name resolves to a private address depends on the machine, so elsewhere the test
  // is skipped and not failed.
  if (check.verdict != egress::AddressCheck::Verdict::Private) GTEST_SKIP() << "host name is not private here";
  auto b = start(EgressGrants{}.grant("d", CallerGrant{}));
  // The declaration names this very host, so the capability check passes and what remains to
  // refuse the request is the address it resolves to.
  b->declare("d", declaration((std::string(R"([{"http":{"hosts":["http://)") + host + R"("]}}])").c_str()), {1048576, 1048576, 10});
  Answer a = broker_call(b->url(), *b->token_for("d"), std::string(R"({"url":"http://)") + host + R"(/x"})");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(b->refusals().back().reason, "private or loopback destination without an explicit allow_hosts entry");
}

TEST_F(BrokerTest, ArtifactsAndUploads) {
  cal::testing_support::MemoryDir dir;
  auto facade = cal::KelnoFacade::with_session(dir.open("m.db"), "shared", "alice");
  // Nine bytes, exactly the upload ceiling declared below, so this also shows that a body equal to
  // the limit is accepted.
  const std::string payload = "upload me";
  auto ref = facade->with_store([&](store::Kelno& s) {
    return store::put_blob(s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                            payload.size()));
  });
  ASSERT_TRUE(ref);
  auto b = start(EgressGrants{}.grant("a", CallerGrant{}.method("PUT")),
                 allowing("http://127.0.0.1:" + std::to_string(upstream_.port())));
  // Three things have to line up for the upload: an allow-list entry for the loopback host, the
  // content-type header in the capability, and the blob read that body_ref needs.
  b->declare("a",
             declaration(R"([{"http":{"hosts":["http://127.0.0.1:)" + std::to_string(upstream_.port()) +
                         R"("],"methods":["GET","PUT"],"headers":["content-type"]}},{"blob":{"read":true}}])"),
             {1048576, 9, 10});
  b->bind_artifact_store(facade);
  Answer up_a = broker_call(b->url(), *b->token_for("a"),
                            req("/typed", "\"body_ref\":\"" + *ref + R"(","content_type":"text/plain","method":"put_artifact","response_mode":"artifact")"));
  ASSERT_EQ(up_a.status, 200) << up_a.body;
  // The artifact method is accepted in lower case and sent upstream as plain PUT, with the blob's
  // bytes as the body.
  EXPECT_EQ(upstream_.requests().back().method, "PUT");
  EXPECT_EQ(upstream_.requests().back().body, payload);
  EXPECT_EQ(upstream_.requests().back().headers.at("content-type"), "text/plain");
  auto answer = core::parse_json(up_a.body).value();
  // The media type loses its charset parameter but keeps the letter case the upstream used.
  EXPECT_EQ(answer["mime"], "Text/HTML");
  EXPECT_EQ(answer["bytes"], 1);
  EXPECT_EQ(answer["sha256"], digest_bytes("x"));
  // Reads the returned reference back from the same memory, which proves that the response was
  // stored and not just described.
  auto stored = facade->with_store([&](store::Kelno& s) { return store::get_blob(s, answer["ref"].get<std::string>()); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()), "x");
  auto call = b->calls().back();
  EXPECT_EQ(call.response_ref, answer["ref"].get<std::string>());
  EXPECT_EQ(call.response_mime, "Text/HTML");
  EXPECT_EQ(call.headers.at("Content-Type"), "text/plain");
  EXPECT_EQ(call.request_digest, digest_bytes(payload));
  // Reading the blob for the upload is recorded as a blob read as well, in addition to the call.
  ASSERT_EQ(b->blob_reads().size(), 1u);
  EXPECT_EQ(b->blob_reads()[0].bytes, payload.size());

  // A principal that may not read every namespace may not upload blobs.
  core::AuthzSet rights;
  // The principal may read just the 'sales' namespace. A blob reference names no namespace, so the
  // broker asks for read access to "*", which this grant does not cover.
  rights.principal = "agent:bot";
  rights.grants.push_back(core::Grant{{core::Verb::Read}, {"sales"}});
  facade->bind(rights);
  Answer refused = broker_call(b->url(), *b->token_for("a"),
                               req("/x", "\"body_ref\":\"" + *ref + R"(","content_type":"text/plain","method":"PUT_ARTIFACT")"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(core::parse_json(refused.body).value()["error"].get<std::string>().starts_with(
      "caller 'a' may not read blobs — AUT-E001"))
      << refused.body;
  EXPECT_EQ(b->refusals().back().reason, "the run's principal may not read \"*\"");
  b->bind_artifact_store(nullptr);
}

TEST_F(BrokerTest, UpstreamStatusesAndStorageFailuresAreRecordedCalls) {
  cal::testing_support::MemoryDir dir;
  { dir.open("m.db"); }
  // The block above creates the database file and closes it, so that it exists when it is opened
  // here in read-only mode. Storing an artifact in it then has to fail.
  auto read_only = cal::KelnoFacade::with_session(dir.open("m.db", true), "shared", "alice");
  auto b = start(EgressGrants{}.grant("t", CallerGrant{}));
  Answer broken = broker_call(b->url(), *b->token_for("t"), req("/500"));
  // An upstream error is still a completed exchange. Its status travels inside the JSON and the
  // call is recorded like a successful one.
  EXPECT_EQ(broken.body, R"({"body":"broken","status":500})");
  b->bind_artifact_store(read_only);
  Answer unstored = broker_call(b->url(), *b->token_for("t"), req("/x", R"("response_mode":"artifact")"));
  // The upstream has already answered when storing fails. The caller gets an error, but the
  // exchange did happen, so it stays on record as a call without a reference.
  EXPECT_EQ(unstored.status, 502);
  EXPECT_TRUE(unstored.body.starts_with(R"({"error":"artifact storage failed: STO-E004)")) << unstored.body;
  auto calls = b->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, 500);
  EXPECT_EQ(calls[0].response_digest, digest_bytes("broken"));
  EXPECT_FALSE(calls[1].response_ref);
  b->bind_artifact_store(nullptr);
}

TEST_F(BrokerTest, RejectedMintedCredentialIsRenewedOnceForReads) {
  // mkstemp replaces the X characters in this array with a unique name. Only the name is needed,
  // so the descriptor is closed and the shell command appends to the file.
  char counter[] = "/tmp/kelno-mint-XXXXXX";
  int fd = ::mkstemp(counter);
  ::close(fd);
  std::map<std::string, CredentialSource, std::less<>> creds;
  // Each run of the command adds a line to the file before printing the value, so the line count
  // tells how often the credential was minted.
  creds.emplace("m", CredentialSource::from_spec(std::string("cmd:echo x >> ") + counter + "; echo minted-value-123")->first);
  auto b = start(EgressGrants{}.grant("c", CallerGrant{}.method("GET").method("POST").credential("m")),
                 egress::EgressPolicy::unrestricted(), creds);
  auto runs = [&] {
    std::ifstream in(counter);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const std::size_t before = upstream_.requests().size();
  Answer get = broker_call(b->url(), *b->token_for("c"), req("/401", R"("credential":"m")"));
  EXPECT_EQ(get.body, R"({"body":"no","status":401})");
  // The first 401 discards the minted value, a new one is fetched and the GET is sent once more.
  // The second 401 goes to the caller, which makes two requests, two mints and two recorded calls.
  EXPECT_EQ(upstream_.requests().size(), before + 2);
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(b->calls().size(), 2u);
  Answer post = broker_call(b->url(), *b->token_for("c"), req("/401", R"("credential":"m","method":"POST")"));
  EXPECT_EQ(post.body, R"({"body":"no","status":401})");
  // A POST might have taken effect before the 401, so it is sent once: the total rises from two to
  // three.
  EXPECT_EQ(upstream_.requests().size(), before + 3);
  EXPECT_EQ(runs(), 2);  // the cached value was used, then invalidated without a retry
  EXPECT_EQ(b->calls().size(), 3u);
  std::remove(counter);
}

TEST(BrokerBlobs, BlobRoute) {
  cal::testing_support::MemoryDir dir;
  std::string plain_ref, sealed_ref, empty_ref;
  {
    // The scope closes this store before the broker opens the same file by path.
    auto store = dir.open("m.db");
    auto put = [&](store::Kelno& s, std::string_view bytes) {
      return store::put_blob(s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                              bytes.size()))
          .value();
    };
    plain_ref = put(*store, "blob bytes");
    empty_ref = put(*store, "");
  }
  {
    // A second memory, opened with a passphrase, whose blobs are encrypted at rest. Its reference
    // serves the last check.
    auto sealed = store::open_with_passphrase_telemetry(dir.path("s.db"), "correct horse", store::TelemetryMode::Off);
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    // The explicit length of 6 leaves out the literal's terminating zero.
    sealed_ref = store::put_blob(**sealed, std::span<const std::uint8_t>(
                                               reinterpret_cast<const std::uint8_t*>("secret"), 6))
                     .value();
  }
  auto b = start(EgressGrants{}.grant("reader", CallerGrant{}).grant("other", CallerGrant{}));
  b->declare("reader", declaration(R"([{"blob":{"read":true}}])"), {});
  auto blob = [&](const char* caller, const std::string& body) {
    return broker_call(b->url(), *b->token_for(caller), body, "/blob");
  };
  auto uri = [](const std::string& ref) { return R"({"uri":")" + ref + "\"}"; };

  Answer undeclared = blob("other", uri(plain_ref));
  EXPECT_EQ(undeclared.status, 403);
  EXPECT_EQ(undeclared.body,
            R"({"code":"RUN-E022","error":"caller 'other' asked to read a blob without declaring {\"blob\": {\"read\": true}}"})");
  blob("other", uri(plain_ref));
  // The same refused read twice is two records.
  EXPECT_EQ(b->refusals().size(), 2u);
  // The declaration is in place, so this failure comes from the missing memory and not from the
  // caller's rights.
  EXPECT_EQ(blob("reader", uri(plain_ref)).body, R"({"error":"this host wired no memory for blob reads"})");
  EXPECT_EQ(blob("reader", "nope").status, 400);

  b->serve_blobs(dir.path("m.db"));
  Answer served = blob("reader", uri(plain_ref));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "blob bytes");
  EXPECT_NE(served.head.find("Content-Type: application/octet-stream"), std::string::npos);
  // An empty blob is a valid result: 200 with length zero, not the 404 of an unknown reference.
  Answer empty = blob("reader", uri(empty_ref));
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.head.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(blob("reader", "{}").status, 404);
  EXPECT_EQ(blob("reader", uri("cas://sha256:" + std::string(64, 'a'))).status, 404);
  auto reads = b->blob_reads();
  // Four lookups were made and two delivered a blob. The two that gave 404 leave no read record,
  // while the empty blob counts with 0 bytes.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].blob, plain_ref);
  EXPECT_EQ(reads[1].bytes, 0u);

  // With the run's memory bound, its principal must be able to read every
  // namespace, as the host's own blob reads require.
  auto facade = cal::KelnoFacade::with_session(dir.open("other.db"), "shared", "alice");
  core::AuthzSet rights;
  rights.principal = "agent:bot";
  rights.grants.push_back(core::Grant{{core::Verb::Read}, {"sales"}});
  facade->bind(rights);
  // The bound memory is a different file from the one served. What matters here is its principal,
  // whose rights now limit blob reads although the blob itself is in m.db.
  b->bind_artifact_store(facade);
  Answer narrow = blob("reader", uri(plain_ref));
  EXPECT_EQ(narrow.status, 403);
  EXPECT_TRUE(narrow.body.starts_with(R"({"code":"RUN-E022","error":"caller 'reader' may not read blobs — AUT-E001)"))
      << narrow.body;
  EXPECT_EQ(b->refusals().back().reason, "the run's principal may not read \"*\"");
  // Removes the narrow principal again, otherwise the encrypted blob below would be refused for
  // rights before its encryption came up.
  b->bind_artifact_store(nullptr);

  b->serve_blobs(dir.path("s.db"));
  Answer sealed = blob("reader", uri(sealed_ref));
  // 409 tells a blob that exists but cannot be opened from a missing one. The attempt adds no read
  // record, so the count stays at two.
  EXPECT_EQ(sealed.status, 409);
  EXPECT_EQ(sealed.body, R"({"error":"blob )" + sealed_ref + R"( is encrypted at rest; a sandboxed tool cannot open it"})");
  EXPECT_EQ(b->blob_reads().size(), 2u);
}

TEST(BrokerLifecycle, OneStalledCallerDoesNotHoldUpTheOthers) {
  test::LoopbackServer upstream([](const test::SeenRequest&) { return test::http_response(200, "ok"); });
  auto b = start(EgressGrants{}.grant("t", CallerGrant{}));
  int stalled = test::connect_loopback(test::port_of(b->url()));
  ASSERT_GE(stalled, 0);
  // 17 is the length of the request line with its CRLF. The blank line that ends a head is not
  // sent, so the broker keeps waiting for the rest of this request.
  ASSERT_GT(::send(stalled, "POST / HTTP/1.1\r\n", 17, 0), 0);
  auto begun = std::chrono::steady_clock::now();
  Answer a = broker_call(b->url(), *b->token_for("t"), R"({"url":")" + upstream.url("/") + "\"}");
  EXPECT_EQ(a.status, 200);
  // A broker that served one connection at a time would leave this call behind the stalled one.
  // The bound is loose so that a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  // The stalled connection is still being served; the answered one ends.
  for (int i = 0; i < 200 && b->connections_in_flight() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The answered connection winds down on its own time, so the loop above polls for up to 200
  // times 10 ms, or two seconds, before this check.
  EXPECT_EQ(b->connections_in_flight(), 1u);
  ::close(stalled);
}

TEST(BrokerLifecycle, ReleaseDoesNotWaitForAStalledSender) {
  auto b = start(EgressGrants{}.grant("t", CallerGrant{}));
  int stalled = test::connect_loopback(test::port_of(b->url()));
  ASSERT_GT(::send(stalled, "POST / HTTP/1.1\r\n", 17, 0), 0);
  // Waits until the broker has taken up the stalled connection. Without it the release could come
  // first and the test would not cover a live connection.
  for (int i = 0; i < 200 && b->connections_in_flight() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto begun = std::chrono::steady_clock::now();
  // Drops the test's reference to the broker, so the time measured is that of shutting down with a
  // half-sent request still open.
  b.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  ::close(stalled);
}

TEST(BrokerLifecycle, ReleaseWhileIdleStopsListening) {
  auto b = start(EgressGrants{}.grant("t", CallerGrant{}));
  const int port = test::port_of(b->url());
  b.reset();
  int fd = test::connect_loopback(port);
  // The port must refuse connections as soon as the release returns. If one succeeds after all,
  // the descriptor is closed below.
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST(BrokerRecords, LimitIsReservedBeforeTheWork) {
  BrokerState state;
  std::vector<RecordSlot> held;
  // Uses up the limit with reservations alone, before a single record is written. The slots also
  // move when the vector grows, which must not release them.
  for (std::size_t i = 0; i < kRecordLimit; ++i) held.push_back(*RecordSlot::reserve(state, RecordSlot::Kind::Call));
  EXPECT_FALSE(RecordSlot::reserve(state, RecordSlot::Kind::Call));
  // Calls and blob reads have separate limits, so a full call list does not block a blob read.
  EXPECT_TRUE(RecordSlot::reserve(state, RecordSlot::Kind::BlobRead));
  // Committing turns one reservation into a record. The total stays the same, so there is still no
  // room for another call.
  held.back().commit(EgressCall{});
  EXPECT_FALSE(RecordSlot::reserve(state, RecordSlot::Kind::Call));
  held.pop_back();  // a committed slot gives nothing back
  EXPECT_FALSE(RecordSlot::reserve(state, RecordSlot::Kind::Call));
  held.pop_back();  // an uncommitted one does
  // The slot returned here is a temporary and ends with the statement without a commit, so only
  // the one committed call remains in the list.
  EXPECT_TRUE(RecordSlot::reserve(state, RecordSlot::Kind::Call));
  EXPECT_EQ(state.calls.size(), 1u);
}

TEST(BrokerRecords, EveryRefusalIsKeptAndDeclarationsKeepTheirCount) {
  BrokerState state;
  // Two identical refusals in a row must both stay. Merging them would hide how often a caller
  // tried.
  note_refusal(state, {"a", "u", "r"});
  note_refusal(state, {"a", "u", "r"});
  note_refusal(state, {"a", "u", "r2"});
  note_refusal(state, {"b", "u", "r"});
  EXPECT_EQ(state.refusals.size(), 4u);

  test::LoopbackServer upstream([](const test::SeenRequest&) { return test::http_response(200, "ok"); });
  auto b = start(EgressGrants{}.grant("t", CallerGrant{}),
                 allowing("http://127.0.0.1:" + std::to_string(upstream.port())));
  auto cap = declaration((R"([{"http":{"hosts":["http://127.0.0.1:)" + std::to_string(upstream.port()) + R"("]}}])").c_str());
  b->declare("t", cap, {1048576, 1048576, 2});
  std::string body = R"({"url":")" + upstream.url("/") + "\"}";
  EXPECT_EQ(broker_call(b->url(), *b->token_for("t"), body).status, 200);
  // Declaring again after one call must not restart the count. With a ceiling of 2, the next
  // request is the second and last one, and the third gets 403.
  b->declare("t", cap, {1048576, 1048576, 2});
  EXPECT_EQ(broker_call(b->url(), *b->token_for("t"), body).status, 200);
  EXPECT_EQ(broker_call(b->url(), *b->token_for("t"), body).status, 403);

  // A reader past a position gets only the records after it, through the
  // executors' view as from the broker itself.
  auto view = as_egress_broker(b);
  const auto calls = b->calls();
  ASSERT_EQ(calls.size(), 2u);
  struct Tail {
    std::size_t from;
    std::vector<EgressCall> records;
  };
  // Positions 0 and 1 give two records and one. Position 2 is the end and 7 lies beyond it; both
  // give an empty tail, while total still reports 2.
  for (const Tail& t : {Tail{0, calls}, Tail{1, {calls[1]}}, Tail{2, {}}, Tail{7, {}}}) {
    SCOPED_TRACE(t.from);
    for (const RecordTail<EgressCall>& tail : {b->calls_from(t.from), view->calls_from(t.from)}) {
      EXPECT_EQ(tail.total, 2u);
      EXPECT_EQ(tail.records, t.records);
    }
  }
  // The attempts after the first are exactly one, so the third request, refused at the ceiling,
  // left no attempt.
  EXPECT_EQ(view->attempts_from(1).records, std::vector<EgressAttempt>{b->attempts()[1]});
  EXPECT_EQ(view->refusals_from(0).records, b->refusals());
}

// What the keeper saw each time it was asked to keep the records.
struct Seen {
  // The field order matters, because the keeper fills this struct by position.
  std::size_t attempts = 0;
  std::size_t calls = 0;
  std::size_t refusals = 0;
  std::size_t upstream_requests = 0;
  std::size_t blob_reads = 0;
};

// Stands in for durable storage: it notes how long each list is when asked to keep, and can fail
// one chosen time. It holds plain references, so the broker and the upstream must outlive its use.
class WatchingKeeper final : public RecordKeeper {
 public:
  WatchingKeeper(const Broker& broker, const test::LoopbackServer& upstream, std::size_t fail_at)
      : broker_(broker), upstream_(upstream), fail_at_(fail_at) {}
  bool keep() const override {
    std::lock_guard lock(mu_);
    seen_.push_back({broker_.attempts().size(), broker_.calls().size(), broker_.refusals().size(),
                     upstream_.requests().size(), broker_.blob_reads().size()});
    // The snapshot is added before the comparison, so fail_at counts from 1. With 0 the comparison
    // is always unequal and no keep fails.
    return seen_.size() != fail_at_;
  }
  std::vector<Seen> seen() const {
    // The broker asks for a keep while it handles a request, on another thread than the test. The
    // snapshots are therefore copied out under the lock.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const Broker& broker_;
  const test::LoopbackServer& upstream_;
  std::size_t fail_at_;
  mutable std::mutex mu_;
  mutable std::vector<Seen> seen_;
};

TEST_F(BrokerTest, RecordsAreKeptBeforeTheRequestLeavesAndBeforeTheAnswerReturns) {
  auto b = start(EgressGrants{}.grant("t", CallerGrant{}));
  auto keeper = std::make_shared<WatchingKeeper>(*b, upstream_, 0);
  // Binding returns the keeper that was bound before: null at first, and this one when it is
  // unbound at the end.
  EXPECT_EQ(b->bind_record_keeper(keeper), nullptr);
  const std::string token = *b->token_for("t");

  ASSERT_EQ(broker_call(b->url(), token, req("/x")).status, 200);
  // First the attempt, before the upstream had the request; then the call,
  // before the tool had the answer.
  auto seen = keeper->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].attempts, 1u);
  // With one attempt on record and no request upstream, the keep must have come before sending.
  EXPECT_EQ(seen[0].upstream_requests, 0u);
  EXPECT_EQ(seen[1].calls, 1u);
  ASSERT_TRUE(b->calls()[0].exchange);
  // The shared exchange number ties the outcome to its attempt, so a reader can find attempts that
  // never got one.
  EXPECT_EQ(b->calls()[0].exchange, b->attempts()[0].exchange);
  EXPECT_EQ(b->attempts()[0], (EgressAttempt{"t", "GET", up("/x"), *b->calls()[0].exchange}));

  // A refusal decided before anything left names no attempt.
  ASSERT_EQ(broker_call(b->url(), token, req("/x", R"("method":"DELETE")")).status, 403);
  seen = keeper->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].refusals, 1u);
  // The method was refused before an attempt existed, so there is no exchange to point to.
  EXPECT_FALSE(b->refusals()[0].exchange);

  // An exchange that fails upstream is ended on record too.
  const std::string closed = R"({"url":"http://127.0.0.1:1/x"})";
  Answer failed = broker_call(b->url(), token, closed);
  EXPECT_EQ(failed.status, 502) << failed.body;
  ASSERT_EQ(b->refusals().size(), 2u);
  EXPECT_TRUE(b->refusals()[1].reason.starts_with("upstream exchange failed: ")) << b->refusals()[1].reason;
  // Failed marks an exchange the upstream side broke, Decided one the broker itself turned down.
  EXPECT_EQ(b->refusals()[1].kind, EgressRefusal::Kind::Failed);
  EXPECT_EQ(b->refusals()[0].kind, EgressRefusal::Kind::Decided);
  // The refused DELETE made no attempt, so this failure belongs to the second attempt, at index 1.
  EXPECT_EQ(b->refusals()[1].exchange, b->attempts()[1].exchange);
  // Two keeps for the delivered call, one for the refused DELETE, and two for the failed exchange:
  // its attempt and its end.
  EXPECT_EQ(keeper->seen().size(), 5u);
  EXPECT_EQ(b->bind_record_keeper(nullptr), keeper);
}

TEST_F(BrokerTest, AnExchangeThatCannotBeKeptIsNotSentOrNotHandedOver) {
  // (keep that fails, whether the upstream got the request, the answer)
  struct Case {
    std::size_t fail_at;
    std::size_t upstream_requests;
    std::string_view answer;
  };
  // When the first keep fails the request stays unsent. When the second fails the upstream has
  // already been asked, so the broker can only withhold the answer.
  for (const Case& c : {Case{1, 0, "before sending it"}, Case{2, 1, "its answer is withheld"}}) {
    test::LoopbackServer upstream([](const test::SeenRequest&) { return test::http_response(200, "secret"); });
    auto b = start(EgressGrants{}.grant("t", CallerGrant{}));
    b->bind_record_keeper(std::make_shared<WatchingKeeper>(*b, upstream, c.fail_at));
    Answer a = broker_call(b->url(), *b->token_for("t"), R"({"url":")" + upstream.url("/x") + "\"}");
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_NE(a.body.find(c.answer), std::string::npos) << a.body;
    // The error must not carry any of the upstream's body, since the caller would then hold an
    // answer that is not on record.
    EXPECT_EQ(a.body.find("secret"), std::string::npos);
    EXPECT_EQ(upstream.requests().size(), c.upstream_requests);
    b->bind_record_keeper(nullptr);
  }
}

TEST(BrokerBlobs, ReadsAndRefusalsAreKeptBeforeTheAnswer) {
  cal::testing_support::MemoryDir dir;
  std::string ref;
  {
    auto store = dir.open("m.db");
    const std::string_view bytes = "blob bytes";
    ref = store::put_blob(*store, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                               bytes.size()))
              .value();
  }
  // The keeper needs a server to count requests on. Blob reads send nothing upstream, so this one
  // stays idle.
  test::LoopbackServer unused([](const test::SeenRequest&) { return test::http_response(200, ""); });
  // (caller, whether its one keep fails, answer, what the keeper had when asked)
  struct Case {
    const char* caller;
    bool fails;
    int status;
    std::string_view answer;
    std::size_t blob_reads;
    std::size_t refusals;
  };
  // Each request leads to a single keep, after its read or refusal has been added to the list.
  // Whether that keep succeeds decides between the real answer and a 503.
  for (const Case& c : {Case{"reader", false, 200, "blob bytes", 1, 0}, Case{"reader", true, 503, "withheld", 1, 0},
                        Case{"other", false, 403, "without declaring", 0, 1}, Case{"other", true, 503, "withheld", 0, 1}}) {
    SCOPED_TRACE(std::string(c.caller) + (c.fails ? " (keep fails)" : ""));
    // A new broker for each case keeps the expected counts at 0 or 1.
    auto b = start(EgressGrants{}.grant("reader", CallerGrant{}).grant("other", CallerGrant{}));
    b->declare("reader", declaration(R"([{"blob":{"read":true}}])"), {});
    b->serve_blobs(dir.path("m.db"));
    auto keeper = std::make_shared<WatchingKeeper>(*b, unused, c.fails ? 1 : 0);
    b->bind_record_keeper(keeper);
    Answer a = broker_call(b->url(), *b->token_for(c.caller), R"({"uri":")" + ref + "\"}", "/blob");
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.answer), std::string::npos) << a.body;
    if (c.fails) {
      EXPECT_EQ(a.body.find("blob bytes"), std::string::npos);
    }
    auto seen = keeper->seen();
    ASSERT_EQ(seen.size(), 1u);
    // The record is in the list even when the keep fails, because it is added before the keeper is
    // asked.
    EXPECT_EQ(seen[0].blob_reads, c.blob_reads);
    EXPECT_EQ(seen[0].refusals, c.refusals);
    b->bind_record_keeper(nullptr);
  }
}

TEST(BrokerDeadlines, BoundTheWholeRedirectChain) {
  // Each hop answers in 1.2 s: every one within a 2 s deadline of its own,
  // the chain well past it.
  test::LoopbackServer upstream([](const test::SeenRequest& r) {
    const std::string& t = r.target;
    if (t.starts_with("/slow/")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      int n = std::stoi(t.substr(6));
      if (n == 0) return test::http_response(200, "end");
      return test::http_response(302, "", {{"Location", "/slow/" + std::to_string(n - 1)}});
    }
    // A path other than /slow/ redirects at once to /slow/0, so /quick takes one wait of 1.2 s and
    // stays inside the 2 s deadline.
    return test::http_response(302, "", {{"Location", "/slow/0"}});
  });
  auto b = start(EgressGrants{}.grant("t", CallerGrant{}));
  b->set_exchange_deadlines({std::chrono::seconds(2), std::chrono::seconds(2)});
  const std::string token = *b->token_for("t");
  struct Case {
    std::string path;
    int status;
    std::string_view body;
  };
  // /slow/3 would need four waits, 4.8 s in all. With one deadline for the chain it is cut off at
  // 2 s, during the second hop.
  for (const Case& c : {Case{"/slow/3", 502, "the response head did not arrive within 2 s"},
                        Case{"/quick", 200, "end"}}) {
    const auto t0 = std::chrono::steady_clock::now();
    Answer a = broker_call(b->url(), token, R"({"url":")" + upstream.url(c.path) + "\"}");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_NE(a.body.find(c.body), std::string::npos) << c.path << " " << a.body;
    // 3.5 s lies between the 2 s deadline and the 4.8 s the whole chain would take, so a deadline
    // that restarted at each hop would fail here.
    EXPECT_LT(took, std::chrono::milliseconds(3500)) << c.path;
  }
  ASSERT_EQ(b->refusals().size(), 1u);
  EXPECT_EQ(b->refusals()[0].reason, "upstream exchange ended: the response head did not arrive within 2 s");
  // Cut short by the broker's own deadline: decided, not failed.
  EXPECT_EQ(b->refusals()[0].kind, EgressRefusal::Kind::Decided);
  EXPECT_EQ(b->refusals()[0].exchange, b->attempts()[0].exchange);
}

TEST(BrokerDeadlines, AThreeXxThatIsNotFollowedIsTimedAsTheFinalResponse) {
  // Each head comes at once and its 8-byte body in four parts 500 ms apart:
  // past the 1 s head deadline, within the 3 s body deadline.
  test::LoopbackServer upstream([](const test::SeenRequest& r) {
    // The target carries the status: /307/located gives 307 and, because of its ending, a Location
    // header as well.
    const std::string status = r.target.substr(1, 3);
    const bool located = r.target.ends_with("/located");
    std::vector<test::PacedPart> parts{{std::chrono::milliseconds(0),
                                        "HTTP/1.1 " + status + " X\r\nContent-Type: text/plain\r\n" +
                                            (located ? "Location: /elsewhere\r\n" : "") +
                                            "Content-Length: 8\r\nConnection: close\r\n\r\n"}};
    // The parts arrive at 0.5, 1, 1.5 and 2 s, so the full body is complete after about two
    // seconds.
    for (const char* bytes : {"ab", "cd", "ef", "gh"}) parts.push_back({std::chrono::milliseconds(500), bytes});
    return parts;
  });
  auto b = start(EgressGrants{}.grant("t", CallerGrant{}.method("GET").method("POST")));
  // The first value limits the wait for the final response head, the second the reading of its
  // body.
  b->set_exchange_deadlines({std::chrono::seconds(1), std::chrono::seconds(3)});
  struct Case {
    std::string path;
    const char* method;
    int status;
    std::string answer;
  };
  const std::string late = R"({"error":"upstream: the response head did not arrive within 1 s"})";
  // The first three are final answers: no Location, a POST that is not repeated, and a plain 200.
  // They get the 3 s body deadline. The GET with a 302 is to be followed, so reading its body
  // still counts against the 1 s head deadline.
  for (const Case& c : {Case{"/301", "GET", 200, R"({"body":"abcdefgh","status":301})"},
                        Case{"/307/located", "POST", 200, R"({"body":"abcdefgh","status":307})"},
                        Case{"/200", "GET", 200, R"({"body":"abcdefgh","status":200})"},
                        Case{"/302/located", "GET", 502, late}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Answer a = broker_call(b->url(), *b->token_for("t"),
                           R"({"url":")" + upstream.url(c.path) + R"(","method":")" + c.method + "\"}");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
}

TEST(BrokerText, ScrubAndMediaTypes) {
  const std::string token(20, 't');
  // The full header value and the bare token after "Bearer" are both replaced. The six-character
  // value stays in the text, because replacing strings that short would also hit ordinary words.
  HeaderList creds = {{"Authorization", "Bearer " + token}, {"X-Short", "abcdef"}};
  EXPECT_EQ(scrub_reflected("a Bearer " + token + " b " + token + " abcdef", creds),
            "a [redacted-credential] b [redacted-credential] abcdef");
  EXPECT_EQ(media_type_of(std::string("Text/HTML; charset=utf-8")), "Text/HTML");
  // A value without a slash, a missing one, or one with a space inside is not a usable media type
  // and falls back to the generic binary type.
  EXPECT_EQ(media_type_of(std::string("text")), "application/octet-stream");
  EXPECT_EQ(media_type_of(std::nullopt), "application/octet-stream");
  EXPECT_EQ(media_type_of(std::string("a/b c")), "application/octet-stream");
  // E2 82 begins a three-byte sequence. At the end of the text it is incomplete; followed by x, as
  // in the next line, the same two bytes are invalid.
  EXPECT_EQ(utf8_error("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(utf8_error("ab\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 2");
  // ED A0 80 would encode a surrogate, which UTF-8 forbids. A0 may not follow ED, so only the
  // first byte counts as the bad sequence.
  EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_FALSE(utf8_error("h\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_EQ(digest_bytes(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kelno::run::broker
