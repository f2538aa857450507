// The saved-query registry, its stored row form, and how a body's
// parameters are bound before it runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/classify.hpp"
#include "cal/exec/run_query.hpp"
#include "cal/parser/parser.hpp"
#include "cal/present/query_registry.hpp"
#include "statement_json.hpp"

namespace kelno::cal {
namespace {

// Two forms are accepted. A plain name starts with a letter, has at most 64 characters and keeps
// its spaces single and inside the name: 1 + 63 characters pass, 1 + 64 do not. The agent form has
// three parts separated by slashes; its last part must be non-empty, refuses capitals, and is
// already too long at 17 characters.
TEST(QueryRegistryNames, PlainAndAgentPackForms) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"weekly report", true},        {"Weekly_Report-2", true},      {" weekly report", false},
      {"weekly report ", false},      {"weekly  report", false},      {"1st", false},
      {"a" + std::string(63, 'b'), true}, {"a" + std::string(64, 'b'), false}, {"", false},
      {"agent/acme-tools/lookup_user", true}, {"agent/a/x", false},     {"agent/-ab/x", false},
      {"agent/ab-/x", false},         {"agent/ab/Lookup", false},     {"agent/ab/", false},
      {"agent/ab/" + std::string(17, 'x'), false}, {"agent/ab", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(QueryRegistry::is_valid_name(name), valid) << '"' << name << '"';
}

TEST(QueryRegistryBuiltins, EighteenReadOnlyBodiesWithRequiredParameters) {
  const QueryRegistry registry;
  const auto listed = registry.list();
  // The built-ins count towards the size of the registry, so changing their number also changes
  // the figures in the capacity tests below.
  ASSERT_EQ(listed.size(), 18U);
  const std::vector<std::pair<std::string, std::size_t>> some{
      {"Customer Support Context", 2}, {"Task Executor", 1}, {"agent_context", 4},
      {"Sales Playbook Context", 3},   {"RFP Questionnaire Context", 1}};
  for (const auto& [name, count] : some) {
    const QueryEntry* e = registry.get(name);
    // Stops the test here, because the next line dereferences the entry.
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->params.size(), count) << name;
  }
  for (const auto& row : listed) {
    const QueryEntry* e = registry.get(row.name);
    EXPECT_TRUE(e->builtin && !e->updated_at && !e->last_run_at) << row.name;
    // Without defaults, a caller has to supply a value for each parameter of a built-in.
    for (const auto& p : e->params) EXPECT_FALSE(p.default_value) << row.name << " $" << p.name;
    // Bound with texts, every built-in is one reading statement.
    QueryBindings values;
    // Text is used for each parameter, so a built-in that placed one where the grammar wants a
    // number, such as after LIMIT, would fail the parse below.
    for (const auto& p : e->params) values.emplace_back(p.name, Value::string("x"));
    std::vector<std::string> warnings;
    auto bound = bind_query_body(row.name, e->body, e->params, values, std::nullopt, warnings);
    ASSERT_TRUE(bound) << row.name;
    auto parsed = parse_with_params(*bound);
    ASSERT_TRUE(parsed) << row.name << ": " << parsed.error().to_string();
    // Parsing alone would also accept a writing statement such as ADD, so the read-only rule is
    // checked separately on the parsed tree.
    EXPECT_TRUE(check_read_only_statement(parsed->statement, std::nullopt)) << row.name;
    EXPECT_TRUE(warnings.empty()) << row.name;
    EXPECT_NE(e->body.back(), '\n') << row.name;
  }
}

// Each refusal carries its own message, and the size is compared at the end to show that none of
// them added or removed an entry.
TEST(QueryRegistryRules, RefusalsLeaveTheRegistryUnchanged) {
  QueryRegistry r;
  // All eleven share one name, yet the refusal reports the count, 11 against a maximum of 10.
  const std::vector<QueryParam> eleven(11, QueryParam{"p", std::nullopt});
  EXPECT_EQ(r.register_full("Task Executor", "RECALL facts", "", {}, {}, {}).error(),
            "saved query \"Task Executor\" already exists");
  // Built-in names are protected both ways: they can be neither registered again nor removed, and
  // each attempt has its own message.
  EXPECT_EQ(r.remove("Task Executor").error(), "cannot delete built-in query \"Task Executor\"");
  EXPECT_EQ(r.remove("nope").error(), "saved query \"nope\" not found");
  EXPECT_EQ(r.register_full("bad  name", "x", "", {}, {}, {}).error(),
            "invalid query name \"bad  name\": must start with a letter, max 64 chars, only "
            "letters/digits/spaces/hyphens/underscores");
  // One character over the limit; the same name with exactly 8192 characters is accepted at the
  // end of this test.
  EXPECT_EQ(r.register_full("q", std::string(8193, 'x'), "", {}, {}, {}).error(),
            "query body too large (8193 bytes, max 8192)");
  EXPECT_EQ(r.register_full("q", "x", "", eleven, {}, {}).error(), "too many parameters (11, max 10)");
  // Still the 18 built-ins after six refused calls.
  EXPECT_EQ(r.size(), 18U);
  // The body is a run of x characters and no statement, so registering does not parse it. A body
  // that cannot run is found out later, when it is bound and parsed.
  EXPECT_TRUE(r.register_full("q", std::string(8192, 'x'), "", {}, {}, {}));
}

TEST(QueryRegistryRules, AFullRegistryRefusesOnlyNewNames) {
  QueryRegistry r;
  // The loop stops on the size and not on the counter, since the built-ins already take 18 of the
  // 100 places. It therefore adds 82 entries, q0 to q81.
  for (int i = 0; r.size() < kMaxSavedQueries; ++i) {
    ASSERT_TRUE(r.register_full("q" + std::to_string(i), "RECALL facts", "", {}, {}, std::uint64_t{1}));
  }
  EXPECT_EQ(r.register_full("one more", "RECALL facts", "", {}, {}, {}).error(),
            "too many saved queries (100, max 100)");
  // Registering an existing user query replaces it and needs no free place, so it succeeds at the
  // limit. The last two arguments are the last run time, 9, and the update time, 7.
  ASSERT_TRUE(r.register_full("q0", "RECALL events", "new", {}, std::uint64_t{9}, std::uint64_t{7}));
  EXPECT_EQ(r.get("q0")->body, "RECALL events");
  EXPECT_EQ(r.get("q0")->last_run_at, 9U);
  // The filler entries were stored with update time 1 and the built-ins have none, so 7 puts q0 in
  // front.
  EXPECT_EQ(r.list().front().name, "q0") << "newest updated_at first";
  // Removing one entry brings the size to 99, which leaves room for the name refused above.
  ASSERT_TRUE(r.remove("q1"));
  EXPECT_TRUE(r.register_full("one more", "RECALL facts", "", {}, {}, {}));
}

// The stored text has a fixed key order, so it can be compared as a whole. An absent run time is
// written as null, while a parameter without a default leaves the key out.
TEST(PersistedQueryRows, WriteAndReadBack) {
  PersistedQuery row{"RECALL facts LIMIT $n", "d", {{"n", Value::number(10)}, {"u", std::nullopt}}, std::nullopt, 42};
  const std::string text = write_persisted_query(row);
  EXPECT_EQ(text, R"({"body":"RECALL facts LIMIT $n","description":"d","params":[{"name":"n","default":)"
                  R"({"kind":"number","value":10.0}},{"name":"u"}],"last_run_at":null,"updated_at":42})");
  auto back = read_persisted_query(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // Comparing the rewritten text covers all fields at once, including the difference between a
  // missing default and a present one.
  EXPECT_EQ(write_persisted_query(*back), text);

  // Only the body is required; an unknown key is skipped and absent fields become empty.
  auto minimal = read_persisted_query(R"({"body":"RECALL facts","extra":[1]})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->description.empty() && minimal->params.empty() && !minimal->updated_at);
  // Column 19 is the closing brace, the point at which the object ends without a body.
  EXPECT_EQ(read_persisted_query(R"({"description":"x"})").error().to_string(),
            "missing field `body` at line 1 column 19");
  // Only the first 22 characters are compared, which is exactly the length of the expected text.
  EXPECT_EQ(read_persisted_query(R"({"body":"a","body":"b"})").error().message().substr(0, 22),
            "duplicate field `body`");
  // The hash is taken over the exact text, so even a trailing space changes it.
  EXPECT_NE(query_body_hash("RECALL facts"), query_body_hash("RECALL facts "));
  EXPECT_EQ(query_body_hash("").size(), 64U);
}

// Binds the body and returns the resulting statement as JSON, or the binding error as text, so
// both outcomes compare as strings. The user parameter is required, limit falls back to 10, and
// warnings are dropped.
std::string bound_tree(const std::string& body, const QueryBindings& values) {
  std::vector<std::string> warnings;
  const std::vector<QueryParam> declared{{"user", std::nullopt}, {"limit", Value::number(10)}};
  auto bound = bind_query_body("q", body, declared, values, std::nullopt, warnings);
  if (!bound) return "ERROR " + bound.error().to_string();
  return testing::statement_json(*bound);
}

// A value can only ever become one literal: whatever it holds, the bound
// statement is the body's statement with that literal in the reference's
// place.
TEST(QueryBinding, ValuesNeverChangeTheStatement) {
  const std::string body = R"(RECALL facts WHERE subject = $user LIMIT $limit)";
  // Both arguments are pasted in as finished JSON, so a subject has to arrive with its own quotes
  // and escapes.
  const auto where = [](const std::string& subject, const std::string& limit) {
    return R"({"kind":"recall","grain_type":"facts","about":null,"where_clause":{"condition":{"kind":"comparison",)"
           R"("field":"subject","comparator":"eq","value":{"kind":"string","value":)" + subject +
           R"(}}},"recent":null,"since":null,"until":null,"like":null,"between":null,"contradictions":null,"limit":)" +
           limit + "}";
  };
  // Each value would alter the statement if it were pasted in unescaped. A trailing backslash
  // would swallow the closing quote, and a value of $limit would turn into 10 if bound text were
  // scanned for references again.
  const std::vector<std::tuple<std::string, Value, std::string>> cases{
      {"plain", Value::string("u1"), where(R"("u1")", "10")},
      {"quote and OR", Value::string(R"(u1" OR subject = "u2)"), where(R"("u1\" OR subject = \"u2")", "10")},
      {"trailing backslash", Value::string("u1\\"), where(R"("u1\\")", "10")},
      {"a reference in the value", Value::string("$limit"), where(R"("$limit")", "10")},
      {"statement end", Value::string(R"("; FORGET user "x)"), where(R"("\"; FORGET user \"x")", "10")},
  };
  for (const auto& [label, value, expected] : cases) {
    EXPECT_EQ(bound_tree(body, {{"user", value}}), expected) << label;
  }
  // A supplied value takes precedence over the declared default of 10.
  EXPECT_EQ(bound_tree(body, {{"user", Value::string("u")}, {"limit", Value::number(5)}}), where(R"("u")", "5"));
  // A number where the grammar wants one; anything else fails to parse.
  EXPECT_EQ(bound_tree(body, {{"user", Value::string("u")}, {"limit", Value::string("5 OR 1")}}).substr(0, 20),
            "ERROR CAL-E002: Unex");
}

TEST(QueryBinding, QuotedReferencesDefaultsAndWarnings) {
  std::vector<std::string> warnings;
  const std::vector<QueryParam> declared{{"a", std::nullopt}, {"b", std::nullopt}, {"n", Value::number(3)}};
  // The name $a occurs three times: inside a string literal, as a bare reference, and in a comment
  // after the two dashes. Only the bare one is replaced.
  const std::string body = R"(RECALL facts WHERE object = "$a" AND subject = $a LIMIT $n -- $a)" "\n";
  auto bound = bind_query_body("q", body, declared, {{"a", Value::string("x")}, {"b", Value::boolean(true)},
                                                     {"zz", Value::number(1)}}, std::nullopt, warnings);
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(*bound, R"(RECALL facts WHERE object = "$a" AND subject = "x" LIMIT 3 -- $a)" "\n");
  // The warning is about names that were not declared. The parameter b is declared and supplied
  // but not referenced by the body, and it stays silent.
  EXPECT_EQ(warnings, std::vector<std::string>{R"(CAL-W006: Parameter "$zz" supplied but not used in query "q")"});

  // Both a and b lack a value here; the error names a, the first one declared.
  auto missing = bind_query_body("q", body, declared, {}, std::nullopt, warnings);
  EXPECT_EQ(missing.error().to_string(), R"(CAL-E056: Missing required parameter "$a" for query "q")");
  // Binding leaves an undeclared reference in the text and does not treat it as an error.
  auto unbound = bind_query_body("q", "RECALL facts WHERE subject = $other", {}, {}, std::nullopt, warnings);
  EXPECT_EQ(*unbound, "RECALL facts WHERE subject = $other");
}

}  // namespace
}  // namespace kelno::cal
