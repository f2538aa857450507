#include <gtest/gtest.h>

#include "core/authz/ns_scope.hpp"

namespace kelno::core {
namespace {

TEST(NsScopeTest, ParsesExactAndPrefixScopes) {
  struct Case {
    std::string_view pattern;
    NsScope expected;
  };
  const std::vector<Case> table = {
      {"org", NsScope(NsScope::Exact{"org"})},
      {"", NsScope(NsScope::Exact{""})},
      {"org.*", NsScope(NsScope::Prefix{"org", U'.'})},
      {"org/*", NsScope(NsScope::Prefix{"org", U'/'})},
      {"org.team-*", NsScope(NsScope::Prefix{"org.team", U'-'})},
      {"\u00e9quipe-*", NsScope(NsScope::Prefix{"\u00e9quipe", U'-'})},
      {"org\u00b7*", NsScope(NsScope::Prefix{"org", U'\u00b7'})},
  };
  for (const auto& c : table) {
    auto scope = NsScope::parse(c.pattern);
    ASSERT_TRUE(scope.has_value()) << c.pattern << ": " << scope.error().to_string();
    EXPECT_EQ(*scope, c.expected) << c.pattern;
  }
}

TEST(NsScopeTest, MatchesByteForByte) {
  struct Case {
    std::string_view pattern;
    std::string_view ns;
    bool matches;
  };
  const std::vector<Case> table = {
      {"org.*", "org", true},      {"org.*", "org.", true},    {"org.*", "org.x", true},
      {"org.*", "org.y.z", true},  {"org.*", "orga", false},   {"org.*", "org2.x", false},
      {"org.*", "or", false},      {"org.*", "ORG.x", false},  {"org/*", "org/x", true},
      {"org/*", "org.x", false},   {"org", "org", true},       {"org", "org.x", false},
      {"", "", true},              {"", "org", false},         {"org\u00b7*", "org\u00b7x", true},
      {"org\u00b7*", "org\xc2", false},
  };
  for (const auto& c : table) {
    auto scope = NsScope::parse(c.pattern);
    ASSERT_TRUE(scope.has_value()) << c.pattern;
    EXPECT_EQ(scope->matches(c.ns), c.matches) << c.pattern << " vs " << c.ns;
  }
}

TEST(NsScopeTest, RefusalsInOrder) {
  const std::string follow =
      "namespace pattern \"org*\": '*' must follow a separator \u2014 write \"org.*\" to select \"org\" and its "
      "descendants (org.x, org.y.z); \"org*\" would ambiguously match unrelated names sharing the spelling";
  const std::vector<std::pair<std::string_view, std::string>> table = {
      {"*",
       "namespace pattern \"*\": a prefix scope needs a base namespace (e.g. \"org.*\"); \"every namespace\" is "
       "not a recall scope"},
      {"org*", follow},
      {"org9*", "namespace pattern \"org9*\": '*' must follow a separator \u2014 write \"org9.*\" to select "
                "\"org9\" and its descendants (org9.x, org9.y.z); \"org9*\" would ambiguously match unrelated "
                "names sharing the spelling"},
      {"caf\u00e9*", "namespace pattern \"caf\u00e9*\": '*' must follow a separator \u2014 write \"caf\u00e9.*\" "
                     "to select \"caf\u00e9\" and its descendants (caf\u00e9.x, caf\u00e9.y.z); \"caf\u00e9*\" "
                     "would ambiguously match unrelated names sharing the spelling"},
      {".*", "namespace pattern \".*\": a prefix scope needs a base namespace before the separator (e.g. \"org.*\")"},
      {"/*", "namespace pattern \"/*\": a prefix scope needs a base namespace before the separator (e.g. \"org/*\")"},
      {"org.*.x",
       "namespace pattern \"org.*.x\": '*' is only valid as the trailing character (e.g. \"org.*\")"},
      {"org.**", "namespace pattern \"org.**\": only one '*' is allowed, as the trailing character (e.g. \"org.*\")"},
      {"*org.*", "namespace pattern \"*org.*\": only one '*' is allowed, as the trailing character (e.g. \"org.*\")"},
  };
  for (const auto& [pattern, message] : table) {
    auto scope = NsScope::parse(pattern);
    ASSERT_FALSE(scope.has_value()) << pattern;
    EXPECT_EQ(scope.error().to_string(), "VAL-E001: validation error: " + message) << pattern;
  }
}

TEST(NsScopeTest, RequireExactNs) {
  EXPECT_TRUE(require_exact_ns("GRANT", "").has_value());
  EXPECT_TRUE(require_exact_ns("GRANT", "org.x").has_value());
  auto refused = require_exact_ns("GRANT", "org.*");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().payload(),
            "GRANT takes an exact namespace, not a pattern (got \"org.*\"): '*' is reserved for read scoping "
            "(e.g. RECALL \u2026 WHERE namespace = \"org.*\")");
}

TEST(NsScopeTest, RequireWritableNs) {
  const std::string tail =
      "): a namespace is an identifier, and whitespace or an invisible character in one is a splice, a quoting "
      "accident or a bad paste. It would be accepted everywhere and found nowhere \u2014 grains written under it "
      "are invisible to every reader that names the namespace you meant";
  const std::string head = "a grain write takes a spellable namespace (got ";
  const std::vector<std::pair<std::string_view, std::string>> refused = {
      {"org team", head + "\"org team\": U+0020 at byte 3" + tail},
      {"\ufefforg", head + "\"\\u{feff}org\": U+FEFF at byte 0" + tail},
      {"caf\u00e9\u200b", head + "\"caf\u00e9\\u{200b}\": U+200B at byte 5" + tail},
      {"a\tb", head + "\"a\\tb\": U+0009 at byte 1" + tail},
      {"nb\u00a0sp", head + "\"nb\\u{a0}sp\": U+00A0 at byte 2" + tail},
      {"x\u00ady", head + "\"x\\u{ad}y\": U+00AD at byte 1" + tail},
      {std::string_view("n\0l", 3), head + "\"n\\0l\": U+0000 at byte 1" + tail},
      {"del\x7f", head + "\"del\\u{7f}\": U+007F at byte 3" + tail},
  };
  for (const auto& [ns, message] : refused) {
    auto result = require_writable_ns(ns);
    ASSERT_FALSE(result.has_value()) << ns;
    EXPECT_EQ(result.error().payload(), message);
  }
  for (std::string_view ok : {"", "org.team", "\u00e9quipe", "\U0001F600", "a:b/c-d_e", "\u65e5\u672c"}) {
    EXPECT_TRUE(require_writable_ns(ok).has_value()) << ok;
  }
  auto star = require_writable_ns("org.*");
  ASSERT_FALSE(star.has_value());
  EXPECT_TRUE(star.error().payload().starts_with("a grain write takes an exact namespace, not a pattern"));
}

}  // namespace
}  // namespace kelno::core
