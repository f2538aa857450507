#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/authz/authz_set.hpp"
#include "core/authz/grant.hpp"
#include "core/authz/verb.hpp"

namespace kelno::core {
namespace {

using ::testing::ElementsAre;

const char* const kOneOf =
    " \u2014 one of: read, write, supersede, delete, erase, loop.run, loop.review, loop.apply, admin, "
    "run.execute, run.respond, run.cancel";

TEST(VerbTest, NamesAndIndexesRoundTrip) {
  const std::vector<std::pair<Verb, std::string_view>> table = {
      {Verb::Read, "read"},           {Verb::Write, "write"},         {Verb::Supersede, "supersede"},
      {Verb::Delete, "delete"},       {Verb::Erase, "erase"},         {Verb::LoopRun, "loop.run"},
      {Verb::LoopReview, "loop.review"}, {Verb::LoopApply, "loop.apply"}, {Verb::Admin, "admin"},
      {Verb::RunExecute, "run.execute"}, {Verb::RunRespond, "run.respond"}, {Verb::RunCancel, "run.cancel"},
  };
  ASSERT_EQ(table.size(), kVerbCount);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto [verb, name] = table[i];
    EXPECT_EQ(static_cast<std::size_t>(verb), i);
    EXPECT_EQ(all_verbs()[i], verb);
    EXPECT_EQ(verb_name(verb), name);
    auto parsed = parse_verb(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(*parsed, verb);
    std::ostringstream out;
    out << verb;
    EXPECT_EQ(out.str(), name);
  }
}

TEST(VerbTest, ParseIsExactAndNamesTheTextInDebugForm) {
  const std::vector<std::pair<std::string_view, std::string>> table = {
      {"Read", "\"Read\""},
      {"READ", "\"READ\""},
      {" read", "\" read\""},
      {"read ", "\"read \""},
      {"", "\"\""},
      {"loop", "\"loop\""},
      {"a\"b", "\"a\\\"b\""},
      {"tab\there", "\"tab\\there\""},
  };
  for (const auto& [text, shown] : table) {
    auto parsed = parse_verb(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().to_string(), "VAL-E001: validation error: unknown verb " + shown + kOneOf);
  }
}

TEST(GrantTest, ObjectStringsParseAndPrint) {
  struct Case {
    std::string_view text;
    std::vector<Verb> verbs;
    std::vector<std::string> namespaces;
    std::string printed;
  };
  const std::vector<Case> table = {
      {"write,read ON org,org,team", {Verb::Write, Verb::Read}, {"org", "team"}, "read,write ON org,team"},
      {"read ON *", {Verb::Read}, {"*"}, "read ON *"},
      {"read ON *,org", {Verb::Read}, {"*", "org"}, "read ON *,org"},
      {"read ON org ON x", {Verb::Read}, {"org ON x"}, "read ON org ON x"},
      {" read , admin ,read ON  team , org\t", {Verb::Read, Verb::Admin}, {"team", "org"}, "admin,read ON org,team"},
      {"loop.run ON a:b", {Verb::LoopRun}, {"a:b"}, "loop.run ON a:b"},
  };
  for (const auto& c : table) {
    auto grant = Grant::from_object_string(c.text);
    ASSERT_TRUE(grant.has_value()) << c.text << ": " << grant.error().to_string();
    EXPECT_EQ(grant->verbs, c.verbs) << c.text;
    EXPECT_EQ(grant->namespaces, c.namespaces) << c.text;
    EXPECT_EQ(grant->to_object_string(), c.printed) << c.text;
  }
}

TEST(GrantTest, PrintingSortsByteOrderAndFillsTheStar) {
  EXPECT_EQ((Grant{{Verb::Read, Verb::Admin, Verb::Read}, {}}).to_object_string(), "admin,read ON *");
  EXPECT_EQ((Grant{{Verb::RunCancel, Verb::LoopApply}, {"b", "B", "a"}}).to_object_string(),
            "loop.apply,run.cancel ON B,a,b");
  EXPECT_EQ((Grant{{}, {"org"}}).to_object_string(), " ON org");
}

TEST(GrantTest, MalformedObjectStringsAreRefused) {
  const std::string malformed_tail = " \u2014 expected \"<verbs> ON <namespaces>\"";
  const std::vector<std::pair<std::string_view, std::string>> table = {
      {"read on org", "malformed grant object \"read on org\"" + malformed_tail},
      {"readONorg", "malformed grant object \"readONorg\"" + malformed_tail},
      {"read,,write ON org", std::string("unknown verb \"\"") + kOneOf},
      {"read, ON org", std::string("unknown verb \"\"") + kOneOf},
      {"READ ON org", std::string("unknown verb \"READ\"") + kOneOf},
      {"revoked", "malformed grant object \"revoked\"" + malformed_tail},
      {"read ON org,", "grant object \"read ON org,\" has an empty namespace"},
      {"read ON  ", "grant object \"read ON  \" has an empty namespace"},
  };
  for (const auto& [text, message] : table) {
    auto grant = Grant::from_object_string(text);
    ASSERT_FALSE(grant.has_value()) << text;
    EXPECT_EQ(grant.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(grant.error().payload(), message) << text;
  }
}

AuthzSet set_of(std::vector<Grant> grants) { return AuthzSet{"agent:x", std::move(grants), false}; }

TEST(AuthzSetTest, CheckDecisionTable) {
  struct Case {
    const char* what;
    AuthzSet set;
    Verb verb;
    std::string_view ns;
    bool allowed;
  };
  const Grant read_org{{Verb::Read}, {"org"}};
  const std::vector<Case> table = {
      {"unrestricted, no grants", AuthzSet{"user:local", {}, true}, Verb::Erase, "anything", true},
      {"unrestricted, empty ns", AuthzSet::unrestricted_local(), Verb::Admin, "", true},
      {"no grants", set_of({}), Verb::Read, "org", false},
      {"exact namespace", set_of({read_org}), Verb::Read, "org", true},
      {"no prefix matching", set_of({read_org}), Verb::Read, "org.x", false},
      {"empty namespace is not org", set_of({read_org}), Verb::Read, "", false},
      {"other verb", set_of({read_org}), Verb::Write, "org", false},
      {"no hierarchy: admin is not read", set_of({{{Verb::Admin}, {}}}), Verb::Read, "org", false},
      {"no hierarchy: write is not supersede", set_of({{{Verb::Write}, {}}}), Verb::Supersede, "org", false},
      {"grant without namespaces", set_of({{{Verb::Write}, {}}}), Verb::Write, "any.where", true},
      {"grant without namespaces, empty ns", set_of({{{Verb::Write}, {}}}), Verb::Write, "", true},
      {"grant on star", set_of({{{Verb::Read}, {"*"}}}), Verb::Read, "team.sub", true},
      {"grant on star, empty ns", set_of({{{Verb::Read}, {"*"}}}), Verb::Read, "", true},
      {"star in a grant is not a pattern", set_of({{{Verb::Read}, {"org.*"}}}), Verb::Read, "org.x", false},
      {"later grant holds the namespace",
       set_of({{{Verb::Read}, {"a", "b"}}, {{Verb::Write}, {"org"}}, {{Verb::Read}, {"org"}}}), Verb::Read, "org",
       true},
      {"case matters", set_of({read_org}), Verb::Read, "ORG", false},
      // The engine's namespaces: a write there through "*" needs admin on "*" too.
      {"star write misses the grants", set_of({{{Verb::Write}, {"*"}}}), Verb::Write, "agent:authz", false},
      {"star supersede misses the loop", set_of({{{Verb::Supersede}, {"*"}}}), Verb::Supersede, "kelno-loop", false},
      {"unnamed write misses the harness", set_of({{{Verb::Write}, {}}}), Verb::Write, "agent:harness", false},
      {"star write with star admin", set_of({{{Verb::Write}, {"*"}}, {{Verb::Admin}, {"*"}}}), Verb::Write,
       "agent:triggers", true},
      {"admin elsewhere is not admin on star", set_of({{{Verb::Write}, {"*"}}, {{Verb::Admin}, {"team"}}}),
       Verb::Write, "agent:attest", false},
      {"a grant naming the harness", set_of({{{Verb::Write}, {"agent:harness"}}}), Verb::Write, "agent:harness",
       true},
      {"star read still reads them", set_of({{{Verb::Read}, {"*"}}}), Verb::Read, "agent:authz", true},
      {"a look-alike namespace is ordinary", set_of({{{Verb::Write}, {"*"}}}), Verb::Write, "agent:authz2", true},
  };
  for (const auto& c : table) {
    EXPECT_EQ(c.set.allows(c.verb, c.ns), c.allowed) << c.what;
    EXPECT_EQ(c.set.check(c.verb, c.ns).has_value(), c.allowed) << c.what;
  }
}

TEST(AuthzSetTest, RefusalTextNamesPrincipalVerbAndQuotedNamespace) {
  const AuthzSet set = set_of({{{Verb::Read}, {"org"}}});
  auto refused = set.check(Verb::Write, "org.x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "AUT-E001");
  EXPECT_EQ(refused.error().to_string(),
            "AUT-E001: authorization denied: principal agent:x lacks write on namespace \"org.x\"");

  auto escaped = set_of({}).check(Verb::LoopReview, "a\"b\n");
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(escaped.error().payload(), "principal agent:x lacks loop.review on namespace \"a\\\"b\\n\"");
}

TEST(AuthzSetTest, CopiesAreDeep) {
  AuthzSet original = set_of({{{Verb::Read}, {"org"}}});
  AuthzSet copy = original;
  original.grants[0].namespaces[0] = "changed";
  original.principal = "other";
  EXPECT_EQ(copy.principal, "agent:x");
  EXPECT_THAT(copy.grants[0].namespaces, ElementsAre("org"));
  EXPECT_TRUE(copy.allows(Verb::Read, "org"));
}

}  // namespace
}  // namespace kelno::core
