// Trees of the rights and review statements.
#include <gtest/gtest.h>

#include <string>

#include "cal/ast/ast_json.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Parses rights and review statements and renders either the tree or the error as one string,
// which a table compares with the expected text. The second test reads the parse result directly,
// because spans and hints are not part of that string.
std::string tree(std::string_view text) {
  auto q = parse_with_params(text);
  if (!q) return "ERROR " + q.error().to_string();
  return to_json_text(q->statement);
}

TEST(GovernanceTrees, TextForms) {
  const std::string h(64, 'c');
  // Verbs are lowercased and keep their order and repeats, so `READ, write, read` gives three
  // entries, while namespaces keep their case. A verb has at most one dot: in `a.b.c` the second
  // dot stands where ON is expected.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(GRANT READ, write, read ON "team-a", Team_A, * TO "agent:x")",
       R"({"kind":"grant","verbs":["read","write","read"],"namespaces":["team-a","Team_A","*"],)"
       R"("principal":"agent:x"})"},
      {R"(REVOKE loop.run, RUN.Cancel, supersede ON * FROM "p" WITH reason("done"))",
       R"({"kind":"revoke","verbs":["loop.run","run.cancel","supersede"],"namespaces":["*"],"principal":"p",)"
       R"("reason":"done"})"},
      {R"(GRANT a.b.c ON x TO "p")", "ERROR CAL-E002: Unexpected token: expected ON, found ."},
      {"SHOW grants", R"({"kind":"show_grants"})"},
      {R"(SHOW GRANTS FOR "p")", R"({"kind":"show_grants","principal":"p"})"},
      {"APPROVE sha256:" + h + R"( REASON "fine")", R"({"kind":"approve","hash":")" + h + R"(","reason":"fine"})"},
      {"APPLY sha256:" + h + R"( BECAUSE "go")", R"({"kind":"apply_rec","hash":")" + h + R"(","reason":"go"})"},
      {R"(APPROVE "x" BECAUSE "y")",
       R"(ERROR CAL-E002: Unexpected token: expected hash literal (sha256:...), found "x")"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(tree(text), json) << text;
}

TEST(GovernanceTrees, ReasonAndStatementSpans) {
  const std::string h(64, 'c');
  auto missing = parse_with_params("REJECT sha256:" + h + " WITH x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "CAL-E018: Missing BECAUSE reason clause");
  // WITH starts at 7 + 7 + 64 + 1 = 79, after `REJECT `, `sha256:`, the digits and a space.
  EXPECT_EQ(missing.error().span()->start, 79U);
  auto grant = parse_with_params(R"(  GRANT read ON x TO "p" WITH because("r"))");
  ASSERT_TRUE(grant);
  // Start, end, line and column: the two leading spaces are left out, the end is one past the
  // closing parenthesis, and the column counts from 1.
  EXPECT_EQ(grant->statement.span(), (Span{2, 42, 1, 3}));
  auto with = parse_with_params(R"(GRANT read ON x TO "p" WITH rerank)");
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().hint(), R"(GRANT/REVOKE support exactly one option: WITH because("<why>"))");
}

}  // namespace
}  // namespace kelno::cal
