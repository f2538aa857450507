/*
 * Checks how the textual egress settings are parsed into a policy, credential sources and tool
 * grants, and how build() joins them into a running broker. The parsing steps are first tested on
 * their own, with their exact error texts, and then through build(), which hands the same errors
 * on. The later tests call a started broker and check the rule that spans settings: a credential
 * needs some limit on where it may go. Environment variables set here stay set for the whole
 * process, so each test that reads one sets it first.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "broker_client.hpp"
#include "run/broker/egress_adapter.hpp"
#include "run/egress_options/egress_options.hpp"
#include "run/executor/egress_handle.hpp"

namespace kelno::run::egress_options {
namespace {

// A null argument leaves the setting unset, which differs from setting it to blank text: unset
// hosts mean no restriction, while ", ," means a list with nothing in it.
EgressOptions options(const char* credentials, const char* allow_hosts, const char* tool_egress) {
  EgressOptions s;
  if (credentials) s.credentials = credentials;
  if (allow_hosts) s.allow_hosts = allow_hosts;
  if (tool_egress) s.tool_egress = tool_egress;
  return s;
}

TEST(EgressOptions, NothingAskedStartsNothing) {
  EgressOptions s;
  s.credential_ttl_secs = 10;
  s.resolver_env = "A";
  auto built = s.build();
  ASSERT_TRUE(built);
  // Success with a null broker is the answer for "not needed", so callers must test the pointer as
  // well as the result. A lifetime and a resolver environment alone do not ask for a broker.
  EXPECT_EQ(*built, nullptr);
}

TEST(EgressOptions, AllowHosts) {
  auto none = options(nullptr, nullptr, nullptr).policy();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_unrestricted());
  // Blank entries are skipped, but the list still counts as given, so the policy permits no host
  // instead of falling back to unrestricted.
  auto blank = options(nullptr, ", ,", nullptr).policy();
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->is_unrestricted());
  EXPECT_FALSE(blank->permits("https://a.example/"));
  auto listed = options(nullptr, " https://a.example , http://b.example:8080", nullptr).policy();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->permits("http://b.example:8080/x"));
  auto built = options(nullptr, ", ,", nullptr).build();
  ASSERT_TRUE(built) << built.error();
  // A list that permits nothing still has to be enforced, so a broker is built for it.
  EXPECT_NE(*built, nullptr);
  EXPECT_EQ(options(nullptr, "ftp://x", nullptr).policy().error(),
            "allowed_outbound_hosts entry \"ftp://x\": scheme must be http or https");
}

TEST(EgressOptions, CredentialEntries) {
  ::setenv("KT_OPTIONS_GH", "gh-token", 1);
  // Blank entries between commas are skipped. For a command source the principal stands before the
  // '=', as in ci@bot=cmd:..., and the command text may contain spaces.
  auto two = options("gh=KT_OPTIONS_GH, ,ci@bot=cmd:cat /run/key", nullptr, nullptr).credential_sources();
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].name, "gh");
  EXPECT_FALSE((*two)[0].principal);
  EXPECT_EQ((*two)[1].name, "ci");
  EXPECT_EQ((*two)[1].principal, "bot");
  // An environment source may also carry its principal after the variable name, so GH@ops reads
  // the variable and binds the credential to ops.
  auto bound = options("gh=KT_OPTIONS_GH@ops", nullptr, nullptr).credential_sources();
  EXPECT_EQ((*bound)[0].principal, "ops");

  EgressOptions ttl = options("c=cmd:x", nullptr, nullptr);
  ttl.credential_ttl_secs = 7;
  // Names are trimmed and blanks dropped, so " A, ,B " gives exactly A and B.
  ttl.resolver_env = " A, ,B ";
  auto ttl_sources = ttl.credential_sources();
  ASSERT_TRUE(ttl_sources) << ttl_sources.error();
  const auto& cmd = std::get<broker::CredentialSource::Cmd>((*ttl_sources)[0].source.kind);
  EXPECT_EQ(cmd.ttl, std::chrono::seconds(7));
  EXPECT_EQ(cmd.resolver_env, (std::vector<std::string>{"A", "B"}));

  struct Case {
    const char* credentials;
    const char* message;
  };
  // The rows also fix which error wins. With both principals given, an unset variable is reported
  // before the clash. The comma in "printf a,b" splits the entry, so the leftover "b" is what gets
  // reported. Duplicates are found by name alone: b@p and b clash although only one has a
  // principal.
  const Case failures[] = {
      {"x@=KT_OPTIONS_GH",
       "credentials \"x@=KT_OPTIONS_GH\": empty principal after '@' — write name=SOURCE for an unbound credential, or "
       "name@principal=SOURCE to bind one"},
      {"@bot=KT_OPTIONS_GH", "credentials \"@bot=KT_OPTIONS_GH\": the credential has no name"},
      {"x@a=KT_OPTIONS_GH@b", "credentials \"x@a=KT_OPTIONS_GH@b\": names a principal on both sides of '=' — pick one"},
      {"x@a=KT_OPTIONS_UNSET@b", "credential env var \"KT_OPTIONS_UNSET\" is not set"},
      {"k=cmd:printf a,b",
       "credentials: expected name=ENV_VAR[@principal], name[@principal]=cmd:COMMAND, or "
       "name[@principal]=vault:PATH#FIELD (any of them optionally prefixed header:NAME=), got \"b\" — note that a "
       "comma separates credentials, so a resolver command containing one belongs in a script"},
      {"b@p=cmd:one,a=cmd:two,b=cmd:three",
       "credentials \"b=cmd:three\": names credential \"b\" a second time — declare each credential once"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.credentials);
    auto r = options(f.credentials, nullptr, nullptr).credential_sources();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f.message);
    // build() must return the same text unchanged, so a user sees one message whichever way the
    // settings are read.
    EXPECT_EQ(options(f.credentials, nullptr, nullptr).build().error(), f.message);
  }
  auto unowned = options("b@p=cmd:one,a=cmd:two", nullptr, nullptr).unowned_credentials();
  ASSERT_TRUE(unowned);
  ASSERT_EQ(unowned->size(), 2u);
  // The result is keyed and ordered by name, so "a" comes first although "b" was written first.
  // The principal is dropped: b@p is found under "b".
  EXPECT_EQ(unowned->begin()->first, "a");
  EXPECT_EQ(std::get<broker::CredentialSource::Cmd>(unowned->at("b").kind).command, "one");
}

TEST(EgressOptions, ToolEgressEntries) {
  // Colons separate tool, credentials and methods, and '+' separates items within a field. Host
  // and method case does not matter: API.example.com matches its lower-case URL, and post becomes
  // POST.
  auto grants = options(nullptr, nullptr, "search:api_key@API.example.com+backup:GET+post, reader, lister::").grants();
  ASSERT_TRUE(grants) << grants.error();
  const auto& search = grants->callers.at("search");
  EXPECT_EQ(search.methods, (std::set<std::string, std::less<>>{"GET", "POST"}));
  EXPECT_EQ(search.permits_credential("api_key", "https://api.example.com/x"), broker::CredentialPermit::Granted);
  // api_key is paired with one host and is refused at another, while backup has no pairing and is
  // granted at that same host.
  EXPECT_EQ(search.permits_credential("api_key", "https://b.example/x"), broker::CredentialPermit::OtherHost);
  EXPECT_EQ(search.permits_credential("backup", "https://b.example/x"), broker::CredentialPermit::Granted);
  // A tool named without credentials or methods is still entered, with an empty grant. That
  // differs from a tool that is not listed, which has no entry.
  EXPECT_EQ(grants->callers.at("reader"), broker::CallerGrant{});
  EXPECT_EQ(grants->callers.at("lister"), broker::CallerGrant{});
  EXPECT_FALSE(grants->default_grant);

  // A second entry for a tool replaces the first instead of merging with it: GET and credential a
  // are both gone.
  auto replaced = options(nullptr, nullptr, "t:a:GET,t:b:POST").grants();
  EXPECT_EQ(replaced->callers.at("t").methods, (std::set<std::string, std::less<>>{"POST"}));
  EXPECT_FALSE(replaced->callers.at("t").credentials.contains("a"));
  EXPECT_EQ(options(nullptr, nullptr, "t:k:get").grants()->callers.at("t").methods,
            (std::set<std::string, std::less<>>{"GET"}));

  struct Case {
    const char* tool_egress;
    const char* message;
  };
  // Since the colon is the delimiter, "t:k@h:443" puts 443 in the method field; a number there
  // earns the extra hint about ports, while "fetch" does not. A scheme inside a pairing is caught
  // before the methods are judged, so the URL row gets its own message.
  const Case failures[] = {
      {"t:k@h:443",
       "tool_egress \"t:k@h:443\": \"443\" is not an HTTP method; accepted: GET, HEAD, POST, PUT, PATCH, DELETE — "
       "if you meant a port, drop it: a credential↔host pairing names the host, and the port is narrowed by "
       "allow_hosts"},
      {"t::fetch", "tool_egress \"t::fetch\": \"fetch\" is not an HTTP method; accepted: GET, HEAD, POST, PUT, "
                   "PATCH, DELETE"},
      {"t:k@https://h:GET",
       "tool_egress \"t:k@https://h:GET\": pair a credential with a BARE hostname (cred@api.example.com), not a URL "
       "— tool_egress is colon-delimited, so a scheme or port would tear it apart; scheme and port are narrowed by "
       "allow_hosts"},
      {":k:GET", "tool_egress: expected tool:cred[@host]+cred[@host]:METHOD+METHOD, got \":k:GET\""},
      {"t:@h", "tool_egress \"t:@h\": \"@h\" has no credential name before '@'"},
      {"t:k@*", "tool_egress host \"*\": a bare '*' pairs this credential with every host — name the host, or omit "
                "the pairing to allow any host the grant already permits"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.tool_egress);
    auto r = options(nullptr, nullptr, f.tool_egress).grants();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f.message);
  }
}

TEST(EgressOptions, BuildStartsTheBrokerWithOwnersBound) {
  ::setenv("KT_OPTIONS_TOKEN", "owned-token-123", 1);
  // Only the first '=' side is split at '@', so the principal "agent:ops" may itself contain a
  // colon.
  auto built = options("k@agent:ops=KT_OPTIONS_TOKEN", nullptr, "reader,fetch:k@h.example:GET").build();
  ASSERT_TRUE(built) << built.error();
  auto broker = *built;
  ASSERT_NE(broker, nullptr);
  // The reader tool has no credentials or methods, yet it gets a token, because being listed is
  // enough.
  EXPECT_TRUE(broker->token_for("reader"));
  EXPECT_TRUE(broker->token_for("fetch"));
  EXPECT_FALSE(broker->default_token());
  // Tools of the run find the broker through the executors' handle.
  executor::EgressHandle handle(broker::as_egress_broker(broker));
  auto env = handle.env_for("reader");
  // The URL comes first and the caller's own token second; an unlisted tool gets no variables.
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"KELNO_EGRESS_URL", broker->url()}));
  EXPECT_EQ(env[1].second, *broker->token_for("reader"));
  EXPECT_TRUE(handle.env_for("stranger").empty());
  // The owner binding is in force: nobody runs as agent:ops yet.
  auto a = test::broker_call(broker->url(), *broker->token_for("fetch"),
                             R"({"url":"http://h.example/x","credential":"k"})");
  EXPECT_EQ(a.status, 403);
  ASSERT_EQ(broker->refusals().size(), 1u);
  // The grant covers k at h.example, so the reason text shows that the refusal comes from the
  // owner binding and not from the tool's grant.
  EXPECT_EQ(broker->refusals()[0].reason,
            "credential 'k' is bound to principal 'agent:ops', and this run executes as no bound principal");
}

TEST(EgressOptions, UnpairedCredentialNeedsAnAllowList) {
  ::setenv("KT_OPTIONS_TOKEN", "owned-token-123", 1);
  // Neither the grant nor a host list limits where k may go, so build() refuses. Either limit
  // alone is enough, as the next two builds show.
  auto unbounded = options("k=KT_OPTIONS_TOKEN", nullptr, "fetch:k:GET").build();
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error(),
            "tool_egress \"fetch:k:GET\": grants credential \"k\" to any host, and no allow_hosts narrows where it "
            "may go — pair it with its host (k@<host>) or name the hosts with allow_hosts");
  EXPECT_TRUE(options("k=KT_OPTIONS_TOKEN", "https://api.example.com", "fetch:k:GET").build());
  EXPECT_TRUE(options("k=KT_OPTIONS_TOKEN", nullptr, "fetch:k@api.example.com:GET").build());
  // The rule is applied in build(), not in grants(): the same entry parses without complaint when
  // read alone.
  EXPECT_TRUE(options(nullptr, nullptr, "fetch:k:GET").grants());
}

}  // namespace
}  // namespace kelno::run::egress_options
