/*
 * Checks the rules that decide where outbound requests may go, which are worked out from URL text
 * and configuration. A policy is read from JSON and asked about single URLs; free functions beside
 * it compare origins, resolve redirect targets and sort hosts into private, loopback and other.
 * Most checks are tables in which a null column means "none" or "accepted", so a new case is
 * usually one more row. The expected values depend on how URLs are normalized, above all on
 * default ports, host case and alternative spellings of IP addresses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/json_reader.hpp"
#include "run/egress/egress_policy.hpp"
#include "run/egress/loopback.hpp"

namespace kelno::run::egress {
namespace {

core::Json parsed(const char* text) { return core::parse_json(text).value(); }

TEST(EgressPolicy, ConfigurationForms) {
  struct Case {
    const char* config;  // nullptr: no configuration
    bool unrestricted;
    const char* error;  // nullptr: accepted
  };
  // Without the exact "int:" key the policy is unrestricted, even if the configuration is an array
  // or has a similar key. With the key, an empty list is valid and restricts everything. One bad
  // entry rejects the whole list. The middle column is not read for rows that expect an error.
  const Case cases[] = {
      {nullptr, true, nullptr},
      {"[1]", true, nullptr},
      {R"({"allowed_outbound_hosts":["https://a.example"]})", true, nullptr},
      {R"({"int:allowed_outbound_hosts":[]})", false, nullptr},
      {R"({"int:allowed_outbound_hosts":"https://a.example"})", false,
       "int:allowed_outbound_hosts must be an array of URL prefixes"},
      {R"({"int:allowed_outbound_hosts":[1]})", false, "int:allowed_outbound_hosts entries must be strings"},
      {R"({"int:allowed_outbound_hosts":["https://a.example",1]})", false,
       "int:allowed_outbound_hosts entries must be strings"},
      {R"({"int:allowed_outbound_hosts":["ftp://a.example"]})", false,
       "allowed_outbound_hosts entry \"ftp://a.example\": scheme must be http or https"},
      {R"({"int:allowed_outbound_hosts":["http://[::1]","https://[::1]:8443/"]})", false, nullptr},
      {R"({"int:allowed_outbound_hosts":["http://[::1"]})", false,
       "allowed_outbound_hosts entry \"http://[::1\": unterminated IPv6 literal"},
      {R"({"int:allowed_outbound_hosts":["http://[::1]x"]})", false,
       "allowed_outbound_hosts entry \"http://[::1]x\": unexpected text after IPv6 literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config ? c.config : "(none)");
    std::optional<core::Json> config;
    if (c.config) config = parsed(c.config);
    // The pointer refers into the local optional, which lives until the end of this pass.
    auto policy = EgressPolicy::from_config(config ? &*config : nullptr);
    if (c.error) {
      ASSERT_FALSE(policy);
      EXPECT_EQ(policy.error(), c.error);
      continue;
    }
    ASSERT_TRUE(policy) << policy.error();
    EXPECT_EQ(policy->is_unrestricted(), c.unrestricted);
  }
}

TEST(EgressPolicy, AnIpv6LiteralWithoutAPortTakesTheSchemesPort) {
  auto config = parsed(R"({"int:allowed_outbound_hosts":["http://[::1]","https://[::1]:8443"]})");
  auto policy = EgressPolicy::from_config(&config).value();
  // The entry without a port stands for port 80, the http default, so the URL with :80 matches and
  // the one with :8080 does not. The https entry names 8443 and therefore does not cover the
  // default 443.
  EXPECT_TRUE(policy.permits("http://[::1]/x"));
  EXPECT_TRUE(policy.permits("http://[::1]:80/x"));
  EXPECT_FALSE(policy.permits("http://[::1]:8080/x"));
  EXPECT_TRUE(policy.permits("https://[::1]:8443/"));
  EXPECT_FALSE(policy.permits("https://[::1]/"));
}

TEST(EgressPolicy, Permits) {
  auto config = parsed(R"({"int:allowed_outbound_hosts":["https://a.example","http://*.b.example:8080"]})");
  auto policy = EgressPolicy::from_config(&config).value();
  struct Case {
    const char* url;
    const char* refused_as;  // nullptr: permitted
  };
  // Scheme, host and port must all match, while host case, path and query do not count. The
  // wildcard covers one or more labels in front of b.example but not b.example itself.
  const Case cases[] = {
      {"https://A.Example/path?q", nullptr},
      {"http://a.example", "http://a.example:80"},
      {"https://a.example:8443", "https://a.example:8443"},
      {"http://x.b.example:8080/", nullptr},
      {"http://x.y.b.example:8080/", nullptr},
      {"http://b.example:8080/", "http://b.example:8080"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = policy.permits(c.url);
    if (!c.refused_as) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EgressDenied::destination(c.refused_as));
  }
  auto empty = parsed(R"({"int:allowed_outbound_hosts":[]})");
  auto none = EgressPolicy::from_config(&empty).value();
  auto refused = none.permits("https://a.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "tried to reach 'https://a.example:443', which is outside its declared allowed_outbound_hosts");
  // An unrestricted policy permits even text that a listed policy would refuse as no URL.
  EXPECT_TRUE(EgressPolicy::unrestricted().permits("not a url"));
}

TEST(EgressPolicy, SameOrigin) {
  EXPECT_TRUE(same_origin("https://h/a", "https://h:443/b"));
  EXPECT_TRUE(same_origin("https://H/a", "https://h/b"));
  EXPECT_FALSE(same_origin("https://h", "https://h:8443"));
  EXPECT_FALSE(same_origin("http://h", "https://h"));
  EXPECT_FALSE(same_origin("https://h", "nope"));
}

TEST(EgressPolicy, ResolveLocation) {
  struct Case {
    const char* base;
    const char* location;
    const char* expected;  // nullptr: nothing
  };
  // A relative path replaces what follows the last slash of the base, and the base's query is
  // dropped: a/b?x plus c gives a/c. A port equal to the scheme's default disappears, while 8080
  // stays. Dot segments are kept as written. Outer blanks are trimmed, but a control character
  // inside refuses the target, including U+0085, spelled here as two UTF-8 bytes. In "a/b:c" the
  // colon comes after a slash, so it does not mark a scheme.
  const Case cases[] = {
      {"https://h/a/b?x", "c", "https://h/a/c"},
      {"https://h/a/b?x", "/c", "https://h/c"},
      {"https://h/a/b?x", "//other/c", "https://other/c"},
      {"https://h/a/b?x", "HTTP://Other/c", "HTTP://Other/c"},
      {"https://h/a/b?x", "ftp://x/y", nullptr},
      {"https://h/a/b?x", "javascript:alert(1)", nullptr},
      {"https://h/a/b?x", "  /c  ", "https://h/c"},
      {"https://h/a/b?x", "/c\nx", nullptr},
      {"https://h/a/b?x", "/c\xc2\x85x", nullptr},
      {"https://h/a/b?x", "", nullptr},
      {"https://h/a/b?x", "//", nullptr},
      {"https://h/a/b?x", "///x", nullptr},
      {"http://h:8080", "c", "http://h:8080/c"},
      {"https://h:443/d/e", "c", "https://h/d/c"},
      {"https://h/x/y", "../a", "https://h/x/../a"},
      {"https://h/list/items?page=1", "?page=2", "https://h/list/?page=2"},
      {"not a url", "c", nullptr},
      {"https://h/a", "a/b:c", "https://h/a/b:c"},
      // An http(s) scheme must be followed by "//" and an authority: read
      // another way, the scheme the URL splitter sees ("http:") and the
      // host it finds would not be the ones the client connects with.
      {"https://h/a", "http:://am/../a", nullptr},
      {"https://h/a", "https:x://evil/", nullptr},
      {"https://h/a", "http:/h/a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.location);
    auto r = resolve_location(c.base, c.location);
    if (!c.expected) {
      // The message dereferences the result only when the expectation fails, which is exactly when
      // a value exists.
      EXPECT_FALSE(r) << *r;
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST(EgressPolicy, PrivateDestinations) {
  // Numeric hosts are decoded before they are judged. 127.1, 0177.0.0.1, 0x7f.1 and 2130706433 all
  // mean 127.0.0.1. In the IPv6 forms the last 32 bits hold the IPv4 address: a9fe:a9fe is
  // 169.254.169.254. Text before '@' is user information, so the host is what follows it. Text
  // that is not a URL counts as private.
  const char* private_urls[] = {
      "http://localhost./",        "http://api.localhost/",     "http://[::1]/",
      "http://[::ffff:10.1.2.3]/", "http://0x7f000001/",        "http://0.0.0.0/",
      "http://100.64.0.1/",        "http://169.254.169.254/",   "not a url",
      "http://127.1/",             "http://2130706433/",        "http://0177.0.0.1/",
      "http://0x7f.1/",            "http://[fd00::1]/",         "http://[fe80::1]/",
      "http://[::]/",              "http://172.31.255.255/",    "http://192.168.1.1:8080/",
      "http://public.example@127.0.0.1/",
      // IPv4-compatible, IPv4-translated and NAT64 forms of private IPv4.
      "http://[::10.0.0.1]/",      "http://[::127.0.0.1]/",     "http://[::ffff:0:192.168.0.1]/",
      "http://[::ffff:0:a9fe:a9fe]/", "http://[64:ff9b::10.1.2.3]/", "http://[64:ff9b::7f00:1]/",
  };
  for (const char* url : private_urls) EXPECT_TRUE(is_private_destination(url)) << url;
  const char* public_urls[] = {
      "http://100.128.0.1/", "http://0.1.2.3/",     "http://[fec0::1]/",
      "http://224.0.0.1/",   "http://internal.corp/", "http://010.0.0.1/",
      "http://172.32.0.1/",  "http://127.0.0.1@public.example/", "http://0x/",
      "http://1.2.3.4.5/",   "http://256.1.1.1/",
      "http://[::8.8.8.8]/", "http://[::ffff:0:8.8.8.8]/", "http://[64:ff9b::8.8.8.8]/", "http://[64:ff9b:1::a00:1]/",
  };
  for (const char* url : public_urls) EXPECT_FALSE(is_private_destination(url)) << url;
}

TEST(Loopback, SecretsTravelOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    bool loopback;
    bool may_carry_secret;
  };
  const Case cases[] = {
      {"http://localhost:8200", true, true},
      {"http://vault.localhost/", true, true},
      {"http://127.0.0.1:8200", true, true},
      {"http://127.9.9.9/", true, true},
      {"http://2130706433/", true, true},
      {"http://[::1]:8200/", true, true},
      {"http://[::ffff:127.0.0.1]/", true, true},
      {"http://10.0.0.5:8200", false, false},
      {"http://vault.example:8200", false, false},
      {"https://vault.example:8200", false, true},
      {"http://[::ffff:10.0.0.1]/", false, false},
      {"ftp://localhost/", true, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_loopback_destination(c.url), c.loopback);
    EXPECT_EQ(secret_may_travel_to(c.url), c.may_carry_secret);
  }
}

}  // namespace
}  // namespace kelno::run::egress
