/*
 * Checks how a written credential spec becomes a source, and how a source becomes the header a
 * request carries. The spec tests parse text with from_spec and compare exact error messages; the
 * Resolver tests run real shell commands and count the runs through a file on disk; the Vault
 * tests mint tokens from a loopback HTTP server. The process environment is shared by all of them,
 * so each variable is set or unset before the call that reads it. Parsing also adds to a
 * process-wide list of secret variables, which two tests read back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/process/spawn.hpp"
#include "loopback_server.hpp"
#include "run/broker/credential.hpp"
#include "run/broker/credential_cache.hpp"

namespace kelno::run::broker {
namespace {

// The source's Env credential, or a failure.
Credential env_credential(const CredentialSource& s) { return std::get<CredentialSource::Env>(s.kind).credential; }

TEST(CredentialSpec, EnvironmentSources) {
  ::setenv("KT_CRED_SPACED", "  tok en  ", 1);
  ::setenv("KT_CRED_LF", "token\n", 1);
  ::setenv("KT_CRED_BLANK", "   ", 1);
  ::setenv("KT_CRED_TAB_UTF8", "a\tb\xc3\xa9", 1);
  ::unsetenv("KT_CRED_UNSET");

  // Spaces around the variable's name are trimmed, while its value is kept byte for byte: "Bearer
  // " followed by "  tok en  " gives three spaces after the word Bearer.
  auto spaced = CredentialSource::from_spec("  KT_CRED_SPACED  ");
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(env_credential(spaced->first).wire_header(),
            (std::pair<std::string, std::string>{"Authorization", "Bearer   tok en  "}));
  // Without an '@' in the spec the second half of the pair is an empty optional: the credential is
  // bound to no principal.
  EXPECT_FALSE(spaced->second);
  // A successful parse puts the variable's name on the process's list of secrets; the end of this
  // test checks that a refused one stays off it.
  auto secrets = core::proc::secret_env_vars();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "KT_CRED_SPACED"), secrets.end());

  // Tab is let through although it is a control character, and so are bytes above 0x7F, here the
  // two UTF-8 bytes of an accented letter.
  auto tab = CredentialSource::from_spec("KT_CRED_TAB_UTF8");
  EXPECT_TRUE(tab) << tab.error();

  // The spec is split at '@' and both sides are trimmed, so "KT_CRED_SPACED @  bot " binds the
  // variable to "bot".
  auto bound = CredentialSource::from_spec("KT_CRED_SPACED @  bot ");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->second, "bot");

  // A named header carries the bare value with no "Bearer " in front, and the '@' suffix is still
  // split off after the variable's name.
  auto in_header = CredentialSource::from_spec("header:X-Api-Key=KT_CRED_SPACED@bot");
  ASSERT_TRUE(in_header) << in_header.error();
  EXPECT_EQ(env_credential(in_header->first).wire_header(),
            (std::pair<std::string, std::string>{"X-Api-Key", "  tok en  "}));
  EXPECT_EQ(in_header->second, "bot");

  struct Case {
    const char* spec;
    const char* message;
  };
  // A value of spaces alone counts as empty, though spaces around a real value are kept. The
  // "cmd:" prefix is matched by case, so "CMD:echo" is taken whole as a variable's name and found
  // unset. The last message quotes the spec after trimming, without its final space.
  const Case failures[] = {
      {"KT_CRED_LF",
       "credential env var \"KT_CRED_LF\" holds a control character (such as CR/LF) and cannot be sent in an HTTP "
       "header"},
      {"KT_CRED_BLANK", "credential env var \"KT_CRED_BLANK\" is empty"},
      {"KT_CRED_UNSET", "credential env var \"KT_CRED_UNSET\" is not set"},
      {"CMD:echo", "credential env var \"CMD:echo\" is not set"},
      {"KT_CRED_SPACED@ ",
       "credential spec \"KT_CRED_SPACED@\" has an empty principal after '@' — write NAME=VAR for an unbound "
       "credential, or NAME=VAR@principal to bind one"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.spec);
    auto r = CredentialSource::from_spec(c.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
  // The list is fetched again because the earlier result is a snapshot taken before the failing
  // specs were parsed.
  secrets = core::proc::secret_env_vars();
  EXPECT_EQ(std::find(secrets.begin(), secrets.end(), "KT_CRED_LF"), secrets.end());
}

TEST(CredentialSpec, CommandVaultAndHeaderForms) {
  // The header's name is trimmed on both sides before the '=', and the rest is parsed as a source
  // of its own. With no lifetime given, a command source gets 300 seconds.
  auto cmd = CredentialSource::from_spec("header: X-Api-Key =cmd:cat /run/secrets/key");
  ASSERT_TRUE(cmd) << cmd.error();
  const auto& c = std::get<CredentialSource::Cmd>(cmd->first.kind);
  EXPECT_EQ(c.header, "X-Api-Key");
  EXPECT_EQ(c.command, "cat /run/secrets/key");
  EXPECT_EQ(c.ttl, std::chrono::seconds(300));

  ::unsetenv("VAULT_NAMESPACE");
  // The text after "vault:" is split at '#', and path and field are each trimmed.
  auto vault = CredentialSource::from_spec("vault: secret/data/g # token ");
  ASSERT_TRUE(vault) << vault.error();
  EXPECT_EQ(std::get<CredentialSource::Vault>(vault->first.kind).path, "secret/data/g");
  EXPECT_EQ(std::get<CredentialSource::Vault>(vault->first.kind).field, "token");
  // A vault source marks all three variables as secret whether or not they are set:
  // VAULT_NAMESPACE was unset just above and must still be listed.
  auto secrets = core::proc::secret_env_vars();
  for (const char* name : {"VAULT_TOKEN", "VAULT_ADDR", "VAULT_NAMESPACE"})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), name), secrets.end()) << name;

  struct Case {
    const char* spec;
    const char* message;
  };
  // Header names are compared without regard to case, as "AUTHORIZATION" and "te" show. A header's
  // own name is judged before its source, and a bad source then fails with the same message as
  // without the prefix: "header:X-A=cmd:" reads like "cmd:". Quoted specs lose only their outer
  // spaces, so "vault: #f" keeps its inner one.
  const Case failures[] = {
      {"cmd:", "credential spec 'cmd:' names no command"},
      {"cmd:   ", "credential spec 'cmd:' names no command"},
      {"header:X-Key",
       "credential spec \"header:X-Key\": a header credential is written header:<Name>=<source>, e.g. "
       "header:X-Api-Key=cmd:cat /run/secrets/key"},
      {"header:=cmd:x",
       "credential header \"\" is not a valid HTTP header name — write header:<Name>=<source>, e.g. "
       "header:X-Api-Key=cmd:…"},
      {"header:X Key=cmd:x",
       "credential header \"X Key\" is not a valid HTTP header name — write header:<Name>=<source>, e.g. "
       "header:X-Api-Key=cmd:…"},
      {"header:Clé=cmd:x",
       "credential header \"Clé\" is not a valid HTTP header name — write header:<Name>=<source>, e.g. "
       "header:X-Api-Key=cmd:…"},
      {"header:AUTHORIZATION=cmd:x",
       "credential header \"AUTHORIZATION\" is owned by the broker — a bearer credential already rides in "
       "Authorization; drop the header: prefix to use it"},
      {"header:Cookie=cmd:x",
       "credential header \"Cookie\" is owned by the broker — a bearer credential already rides in Authorization; "
       "drop the header: prefix to use it"},
      {"header:Transfer-Encoding=cmd:x",
       "credential header \"Transfer-Encoding\" frames the HTTP message and cannot carry a credential"},
      {"header:te=cmd:x", "credential header \"te\" frames the HTTP message and cannot carry a credential"},
      {"header:X-A= header:X-B=cmd:x", "credential spec \"header:X-A= header:X-B=cmd:x\" selects a header twice"},
      {"header:X-A=cmd:", "credential spec 'cmd:' names no command"},
      {"vault:secret/x",
       "credential spec \"vault:secret/x\": a vault source is written vault:<path>#<field>, e.g. "
       "vault:secret/data/google#access_token"},
      {"vault: #f", "credential spec \"vault: #f\": both the path and the field must be non-empty"},
      {"vault:p# ", "credential spec \"vault:p#\": both the path and the field must be non-empty"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.spec);
    auto r = CredentialSource::from_spec(f.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f.message);
  }
}

TEST(CredentialSpec, ResolverConfig) {
  auto cmd = CredentialSource::from_spec("cmd:true")->first;
  // A lifetime too large for 32 bits is clamped, not wrapped: 5,000,000,000 becomes 4,294,967,295,
  // which is 2^32 - 1. The variable names are kept as given, duplicates included.
  auto configured = CredentialSource::with_resolver_config(cmd, 5000000000ull, {"A", "A"});
  const auto& c = std::get<CredentialSource::Cmd>(configured.kind);
  EXPECT_EQ(c.ttl, std::chrono::seconds(4294967295ll));
  EXPECT_EQ(c.resolver_env, (std::vector<std::string>{"A", "A"}));
  // No lifetime given means the source keeps the one it had, here the default of 300 seconds.
  auto untouched = CredentialSource::with_resolver_config(cmd, std::nullopt, {});
  EXPECT_EQ(std::get<CredentialSource::Cmd>(untouched.kind).ttl, std::chrono::seconds(300));
}

// Gives each test a scratch directory and a command that leaves one line in a file per run, so
// that a test can tell a cached answer from a fresh one without looking inside the cache.
class Resolver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests run in parallel from sharing a counter file.
    dir_ = std::filesystem::temp_directory_path() /
           ("kelno-resolver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A source whose command appends a line to a counter file, then runs `tail`.
  CredentialSource counting(std::string_view tail, std::optional<std::uint64_t> ttl = std::nullopt) {
    // The line is appended before `tail` starts, so a run that fails is counted too. The ';' makes
    // the exit status of `tail` that of the whole command, and the quotes keep the path one shell
    // word.
    std::string cmd = "cmd:echo x >> '" + counter().string() + "'; " + std::string(tail);
    return CredentialSource::with_resolver_config(CredentialSource::from_spec(cmd)->first, ttl, {});
  }
  // Before the first run the file does not exist; the stream then fails to open, the loop never
  // enters and the count is 0.
  int runs() const {
    std::ifstream in(counter());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::filesystem::path counter() const { return dir_ / "count"; }

  std::filesystem::path dir_;
};

TEST_F(Resolver, OutputChecks) {
  // A new cache for each call, since all cases share the key "k" and a value cached by one could
  // otherwise answer the next.
  auto value_of = [](const char* cmd) {
    CredentialCache cache;
    return resolve_credential("k", CredentialSource::from_spec(cmd)->first, cache);
  };
  // The shell's printf turns the escape into a newline, which is stripped from the end of the
  // output before the value goes into a header.
  auto ok = value_of("cmd:printf 'tok\\n'");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->wire_header().second, "Bearer tok");
  struct Case {
    const char* cmd;
    const char* message;
  };
  // Output that is only whitespace is trimmed to nothing and refused. A carriage return inside the
  // value is not trimmed, so it is caught as a control character. In the last case a usable value
  // was printed, but the exit status of 1 overrides it.
  const Case failures[] = {
      {"cmd:printf ''", "credential 'k': its resolver returned nothing"},
      {"cmd:printf '   \\n'", "credential 'k': its resolver returned nothing"},
      {"cmd:printf 'a\\rb'",
       "credential 'k': its resolver returned a value that is not a valid HTTP header value — a control character "
       "here would forge a second header on every request"},
      {"cmd:echo tok; exit 1", "credential 'k': its resolver exited with exit status: 1"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.cmd);
    auto r = value_of(f.cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f.message);
  }
  // Only the first 64 KiB of output count: a value of 70,000 letters comes
  // back cut at 65,536.
  auto big = value_of("cmd:head -c 70000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(big) << big.error();
  // "Bearer " adds 7 characters, so the header's value is 65,543 long.
  EXPECT_EQ(big->wire_header().second.size(), std::string("Bearer ").size() + 65536);
}

TEST_F(Resolver, CachingAndInvalidation) {
  CredentialCache cache;
  auto source = counting("echo tok");
  ASSERT_TRUE(resolve_credential("k", source, cache));
  ASSERT_TRUE(resolve_credential("k", source, cache));
  // The second call was answered from the cache. The counter file serves the whole test, so each
  // later count includes the runs before it.
  EXPECT_EQ(runs(), 1);
  invalidate_credential("k", cache);
  ASSERT_TRUE(resolve_credential("k", source, cache));
  EXPECT_EQ(runs(), 2);

  // With a lifetime of 0 no value is reused: both calls run the command, taking the count from 2
  // to 4.
  CredentialCache zero_cache;
  auto zero = counting("echo tok", 0);
  ASSERT_TRUE(resolve_credential("z", zero, zero_cache));
  ASSERT_TRUE(resolve_credential("z", zero, zero_cache));
  EXPECT_EQ(runs(), 4);

  // A failure is not cached, so the second call tries again and the count goes from 4 to 6.
  CredentialCache failing_cache;
  auto failing = counting("exit 3");
  EXPECT_FALSE(resolve_credential("f", failing, failing_cache));
  EXPECT_FALSE(resolve_credential("f", failing, failing_cache));
  EXPECT_EQ(runs(), 6);

  // A header credential comes back in its own header.
  auto header = CredentialSource::from_spec("header:X-Api-Key=cmd:echo v")->first;
  auto h = resolve_credential("h", header, cache);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->wire_header(), (std::pair<std::string, std::string>{"X-Api-Key", "v"}));
}

TEST(CredentialEnv, ValueIsReadOnce) {
  ::setenv("KT_CRED_ONCE", "first", 1);
  // The value is taken when the spec is parsed; changing the variable afterwards does not reach
  // this source.
  auto source = CredentialSource::from_spec("KT_CRED_ONCE")->first;
  ::setenv("KT_CRED_ONCE", "second", 1);
  CredentialCache cache;
  // Invalidating a key the cache does not hold is accepted, and it does not make an Env source
  // read its variable again.
  invalidate_credential("x", cache);
  EXPECT_EQ(resolve_credential("x", source, cache)->wire_header().second, "Bearer first");
}

// Sets the token each vault test needs and clears VAULT_NAMESPACE first, so that a value set by
// one test does not reach the next. VAULT_ADDR is left to each test, which must set it before
// minting.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VAULT_TOKEN", "vt-123", 1);
    ::unsetenv("VAULT_NAMESPACE");
  }
  void TearDown() override {
    ::unsetenv("VAULT_ADDR");
    ::unsetenv("VAULT_TOKEN");
  }
  // Builds the source directly instead of through from_spec, so the path reaches mint_from_vault
  // exactly as written, leading slashes included.
  static CredentialSource::Vault source(const char* path, const char* field) {
    return CredentialSource::Vault{std::nullopt, path, field, std::chrono::seconds(300)};
  }
};

TEST_F(Vault, FieldSelectionAndAnswers) {
  // The answer depends on the path alone. A path not named here gets the 403, which is how the
  // "denied" case below gets its answer.
  test::LoopbackServer server([](const test::SeenRequest& r) {
    // Holds the field at both depths, "data.data.tok" and "data.tok", to show that the inner one
    // wins when there is a nested "data" object.
    if (r.target == "/v1/kv2") return test::http_response(200, R"({"data":{"data":{"tok":" v2 "},"tok":"outer"}})");
    if (r.target == "/v1/kv1") return test::http_response(200, R"({"data":{"tok":"v1"}})");
    if (r.target == "/v1/num") return test::http_response(200, R"({"data":{"tok":5}})");
    if (r.target == "/v1/moved") return test::http_response(302, "", {{"Location", "/v1/kv1"}});
    if (r.target == "/v1/text") return test::http_response(200, "not json");
    if (r.target == "/v1/bytes") return test::http_response(200, "\xff\xfe");
    return test::http_response(403, R"({"errors":["permission denied"]})");
  });
  ::setenv("VAULT_ADDR", (server.url("") + "///").c_str(), 1);

  // The address ends in slashes and the path starts with two, yet the request must go to
  // "/v1/kv2": the extra slashes on both sides are dropped. The value " v2 " also comes back
  // trimmed.
  auto v2 = mint_from_vault("g", source("//kv2", "tok"));
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ(*v2, "v2");
  EXPECT_EQ(server.requests().front().target, "/v1/kv2");
  EXPECT_EQ(server.requests().front().headers.at("x-vault-token"), "vt-123");
  EXPECT_FALSE(server.requests().front().headers.contains("x-vault-namespace"));
  EXPECT_EQ(*mint_from_vault("g", source("kv1", "tok")), "v1");

  struct Case {
    const char* path;
    const char* message;
  };
  // A number is not converted to a string. The redirect is reported and not followed: following it
  // would have reached kv1 and returned "v1". The two bytes of "bytes" are not valid UTF-8 and get
  // a different message from readable text that is not JSON.
  const Case failures[] = {
      {"num", "credential 'g': vault's secret at num has no string field 'tok'"},
      {"denied",
       "credential 'g': vault answered 403 for denied — check the path, the token's policy, and (for KV v2) that "
       "the path includes its 'data/' segment"},
      {"moved",
       "credential 'g': vault answered 302 for moved — check the path, the token's policy, and (for KV v2) that "
       "the path includes its 'data/' segment"},
      {"text", "credential 'g': vault's answer was not JSON"},
      {"bytes", "credential 'g': vault's answer could not be read"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    auto r = mint_from_vault("g", source(f.path, "tok"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f.message);
  }

  ::setenv("VAULT_NAMESPACE", "", 1);
  // The variables are read again at each mint, so setting VAULT_NAMESPACE now is enough for the
  // header to be sent, where the first request had none. The newest request is the last in the
  // list.
  ASSERT_TRUE(mint_from_vault("g", source("kv1", "tok")));
  EXPECT_EQ(server.requests().back().headers.count("x-vault-namespace"), 1u);
}

TEST_F(Vault, TokenTravelsOnlyOverHttpsOrLoopback) {
  ::setenv("VAULT_ADDR", "http://vault.example:8200", 1);
  // The address is refused for its scheme and host, and the message names the full URL that would
  // have been asked.
  auto clear = mint_from_vault("g", source("kv", "tok"));
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error(),
            "credential 'g': vault at http://vault.example:8200/v1/kv is plain http to a host that is not loopback — "
            "the vault token would travel in clear; use https");

  // Nothing listens on a just-closed loopback port.
  int port = 0;
  {
    test::LoopbackServer gone([](const test::SeenRequest&) { return std::string(); });
    port = gone.port();
  }
  ::setenv("VAULT_ADDR", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  // Plain http to a loopback host passes the address check, so this failure comes from the
  // connection itself. Only the start of the message is compared, because the reason in the
  // parentheses depends on the system.
  auto silent = mint_from_vault("g", source("kv", "tok"));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with("credential 'g': vault at http://127.0.0.1:" + std::to_string(port) +
                                         "/v1/kv did not answer ("))
      << silent.error();

  ::unsetenv("VAULT_TOKEN");
  // VAULT_ADDR still names the closed port, so this message also shows that a missing token is
  // reported before any connection is tried.
  auto no_token = mint_from_vault("g", source("kv", "tok"));
  EXPECT_EQ(no_token.error(), "credential 'g': a vault source needs VAULT_TOKEN in this process's environment");
}

}  // namespace
}  // namespace kelno::run::broker
