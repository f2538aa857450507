/*
 * Checks the fixed-format renderers (SML, text lines, TOON and Markdown) and the GrainView helpers
 * by exact output. Most tests are tables: each row gives a grain type and its JSON fields,
 * fixture_view() wraps them in a GrainView with a constant hash, and one renderer turns that into
 * a string. Many rows feed missing, empty or wrongly typed fields, because each format has its own
 * fallbacks and these must not drift. A creation time of 0 stands for no date in these tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/present/grain_view.hpp"
#include "cal/present/markdown.hpp"
#include "cal/present/sml.hpp"
#include "cal/present/text_line.hpp"
#include "cal/present/toon.hpp"

namespace kelno::cal {
namespace {

using core::Json;
using Level = std::optional<DisclosureLevel>;

// Constant, so that output built from the hash is predictable: the trigger text line shows its
// first eight characters.
constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

GrainView fixture_view(std::string_view type, const Json& fields, std::uint32_t secs = 0) {
  return GrainView(type, kHash, fields, secs);
}

TEST(RenderGrainView, Construction) {
  Json f = {{"created_at", 86400123}};
  // created_at arrives in milliseconds and is cut to whole seconds, so 86400123 gives 86400.
  EXPECT_EQ(GrainView::from_result("fact", kHash, f).created_at_sec, 86400u);
  // Only a non-negative integer counts as a time. A float is refused even when it is a whole
  // number, and so are strings and fields that are not an object; all of these give 0.
  for (Json bad : {Json{{"created_at", 1.5e6}}, Json{{"created_at", -5}}, Json{{"created_at", "x"}}, Json::array()})
    EXPECT_EQ(GrainView::from_result("fact", kHash, bad).created_at_sec, 0u) << bad;
  Json g = {{"n", 1}, {"e", ""}};
  // get_str keeps absent and empty apart: a number gives no value, while an empty string is
  // returned as such. The renderers build their different fallbacks on this.
  EXPECT_FALSE(fixture_view("fact", g).get_str("n"));
  EXPECT_EQ(fixture_view("fact", g).get_str("e"), "");
  EXPECT_FALSE(fixture_view("fact", Json::array()).get_str("e"));
}

TEST(RenderGrainView, Helpers) {
  // An empty label falls through to title. With neither, the label is the number of keys in the
  // context, and a context that is missing or not an object gives the plain word state.
  EXPECT_EQ(state_label({{"context", {{"label", ""}, {"title", "Sprint"}}}}), "Sprint");
  EXPECT_EQ(state_label({{"context", {{"x", 1}, {"y", 2}}}}), "2 keys");
  EXPECT_EQ(state_label({{"context", Json::object()}}), "0 keys");
  EXPECT_EQ(state_label({{"context", "s"}}), "state");
  EXPECT_EQ(state_label(Json()), "state");

  // An empty array counts as nothing, while an array holding 1 counts its brackets too and gives
  // 3.
  EXPECT_EQ(json_display_len(Json::array()), 0u);
  EXPECT_EQ(json_display_len(Json::array({1})), 3u);
  EXPECT_EQ(json_display_len(Json{{"a", nullptr}}), 9u);
  // substr takes five bytes, which is four characters as the accented letter uses two; adding the
  // o restores the word. The result 6 counts UTF-8 bytes without the surrounding quotes.
  EXPECT_EQ(json_display_len(Json("h\xC3\xA9llo").get<std::string>().substr(0, 5) + "o"), 6u);

  Json empty = Json::object();
  // The estimate never drops to 0 here: an empty object and a null both cost one token.
  EXPECT_EQ(estimate_tokens(fixture_view("fact", empty)), 1u);
  EXPECT_EQ(estimate_tokens(fixture_view("fact", Json())), 1u);
  Json fact = {{"confidence", 0.9}, {"object", "blue"}, {"relation", "likes"}, {"subject", "ann"}};
  EXPECT_EQ(estimate_tokens(fixture_view("fact", fact)), 15u);

  Json edges = Json::array();
  // Thirteen edges in total, one with a condition and a cycle limit and twelve plain ones. Twelve
  // are listed, so the text has to end with one more.
  edges.push_back({{"src", "a"}, {"dst", "b"}, {"cond", "ok"}, {"max_cycles", 3}});
  for (int i = 0; i < 12; ++i) edges.push_back({{"src", "x"}, {"dst", "y"}});
  std::string topo = workflow_topology({{"edges", edges}});
  EXPECT_TRUE(topo.starts_with("a -> b [when ok] [max 3x]; x -> y")) << topo;
  EXPECT_TRUE(topo.ends_with("\xE2\x80\xA6 +1 more")) << topo;
  // When edges is not an array the node names are listed instead, leaving out entries that are not
  // strings.
  EXPECT_EQ(workflow_topology({{"edges", 1}, {"nodes", {"a", 1, "b"}}}), "a, b");
  // A cycle limit that is negative or fractional is dropped but its edge stays; an edge without a
  // destination is left out entirely.
  EXPECT_EQ(workflow_topology({{"edges", {{{"src", "a"}, {"dst", "b"}, {"max_cycles", -1}},
                                          {{"src", "a"}, {"dst", "c"}, {"max_cycles", 2.5}},
                                          {{"src", "a"}}}}}),
            "a -> b; a -> c");

  EXPECT_EQ(recommendation_summary({{"summary", {{"template_id", "t"}, {"args", {{"b", 2}, {"a", "x"}}}}}}),
            "a=x, b=2");
  // Empty args fall back to target_ref here, whereas grain.content in templates gives empty text
  // for the same fields.
  EXPECT_EQ(recommendation_summary({{"summary", {{"args", Json::object()}}}, {"target_ref", "tool:x"}}), "tool:x");
  EXPECT_EQ(recommendation_summary(Json::object()), "recommendation");
}

// Compares whole elements, so attribute order, the default values and the escaping are all fixed
// by these rows.
TEST(SmlRender, Elements) {
  struct Case {
    std::string type;
    Json fields;
    std::uint32_t secs;
    Level level;
    std::string expected;
  };
  // A missing fact part becomes a question mark, but an empty one stays empty. For an event role,
  // a relation that is a string wins even when empty, which drops the attribute; only a relation
  // of another type lets role through. Content blocks of an unknown kind yield nothing, so content
  // is used. Failed tools show error before content. Literal content is written as is, without the
  // escaping that the fact and event rows show. Trigger has no layout of its own and lists its
  // fields as child elements.
  const Case cases[] = {
      {"fact", {{"subject", "ann"}, {"relation", "likes"}, {"object", "blue"}, {"confidence", 0.9}}, 86400,
       std::nullopt, "<fact confidence=\"0.90\" date=\"1970-01-02\">ann likes blue</fact>"},
      {"fact", {{"subject", ""}, {"relation", "likes"}}, 0, std::nullopt, "<fact> likes ?</fact>"},
      {"fact", Json::array(), 0, std::nullopt, "<fact>? ? ?</fact>"},
      {"fact", {{"subject", "<&\"'>"}}, 0, std::nullopt, "<fact>&lt;&amp;&quot;&apos;&gt; ? ?</fact>"},
      {"goal", {{"criteria", "tests pass"}}, 0, std::nullopt,
       "<goal state=\"active\" priority=\"medium\">?<criteria>tests pass</criteria></goal>"},
      {"tool", {{"is_error", true}, {"content", "x"}, {"error", "boom"}, {"duration_ms", 12}}, 0, std::nullopt,
       "<tool tool=\"unknown\" status=\"fail\">boom (12ms)</tool>"},
      {"event", {{"relation", "assistant"}, {"role", "user"}, {"content", "hi"}}, 0, std::nullopt,
       "<event role=\"assistant\">hi</event>"},
      {"event", {{"relation", 5}, {"role", "user"}}, 0, std::nullopt, "<event role=\"user\"></event>"},
      {"event", {{"relation", ""}, {"role", "user"}}, 0, std::nullopt, "<event></event>"},
      {"event", {{"content_blocks", {{{"type", "image"}}}}, {"content", "fallback"}}, 0, std::nullopt,
       "<event>fallback</event>"},
      {"event",
       {{"content_blocks",
         {{{"type", "text"}, {"text", "a<b"}},
          {{"type", "tool_use"}, {"name", "n"}, {"id", "i"}, {"input", {{"q", 1}}}},
          {{"type", "tool_result"}, {"tool_use_id", "i"}, {"is_error", true}, {"content", "r"}}}}},
       0, std::nullopt,
       "<event><text>a&lt;b</text><tool_use name=\"n\" id=\"i\"><args format=\"json\">{&quot;q&quot;:1}</args>"
       "</tool_use><tool_result tool_use_id=\"i\" is_error=\"true\">r</tool_result></event>"},
      {"skill", {{"name", "n"}, {"domain", ""}, {"instructions", "do"}}, 0, DisclosureLevel::Full,
       "<skill name=\"n\" domain=\"\"><instructions>do</instructions></skill>"},
      {"skill", {{"name", "n"}, {"domain", ""}, {"instructions", "do"}}, 0, DisclosureLevel::Headlines,
       "<skill name=\"n\" domain=\"\"></skill>"},
      {"workflow", {{"bindings", {{"a", "x"}, {"b", 1}}}}, 0, std::nullopt,
       "<workflow trigger=\"workflow\" nodes=\"0\" edges=\"0\" bindings=\"a=x\"></workflow>"},
      {"workflow", {{"bindings", Json::object()}}, 0, std::nullopt,
       "<workflow trigger=\"workflow\" nodes=\"0\" edges=\"0\"></workflow>"},
      {"literal", {{"content", "<raw>"}}, 0, std::nullopt, "<raw>"},
      {"trigger", {{"enabled", true}, {"cron", "*/5 * * * *"}}, 0, std::nullopt,
       "<grain type=\"trigger\"><cron>*/5 * * * *</cron><enabled>true</enabled></grain>"},
      {"reasoning", {{"conclusion", "c"}, {"premises", {"p", "q"}}}, 0, std::nullopt,
       "<reasoning><conclusion>c</conclusion><premises count=\"2\"/></reasoning>"},
      {"consent", {{"subject_did", "d"}, {"scope", "s"}, {"grantee_did", ""}, {"is_withdrawal", true}}, 0,
       std::nullopt, "<consent action=\"withdraws\" subject=\"d\"><scope>s</scope><grantee></grantee></consent>"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_grain_sml_at(fixture_view(c.type, c.fields, c.secs), c.level), c.expected);
}

TEST(SmlRender, Clipping) {
  Json goal = {{"description", std::string(100, 'd')}};
  // Subtracts the empty element, so the result is the number of description bytes that were kept.
  auto len = [&](Level level) {
    std::string out = render_grain_sml_at(fixture_view("goal", goal), level);
    return out.size() - std::string("<goal state=\"active\" priority=\"medium\"></goal>").size();
  };
  // Summary keeps 37 bytes and Headlines 77, with no dots added. Full and an unset level keep the
  // whole text of a goal.
  EXPECT_EQ(len(DisclosureLevel::Summary), 37u);
  EXPECT_EQ(len(DisclosureLevel::Headlines), 77u);
  EXPECT_EQ(len(DisclosureLevel::Full), 100u);
  EXPECT_EQ(len(std::nullopt), 100u);
  // Bytes 37 and 38 form one character: the cut falls back before it.
  Json split = {{"description", std::string(36, 'd') + "\xC3\xA9" + std::string(20, 'd')}};
  std::string out = render_grain_sml_at(fixture_view("goal", split), DisclosureLevel::Summary);
  EXPECT_NE(out.find(">" + std::string(36, 'd') + "</goal>"), std::string::npos) << out;

  Json tool = {{"content", std::string(400, 't')}};
  // For a tool, an unset level is not the same as Full: unset cuts the content at 297 bytes, while
  // Full keeps all 400.
  EXPECT_NE(render_grain_sml_at(fixture_view("tool", tool), std::nullopt).find(">" + std::string(297, 't') + "</tool>"),
            std::string::npos);
  EXPECT_NE(render_grain_sml_at(fixture_view("tool", tool), DisclosureLevel::Full).find(std::string(400, 't')),
            std::string::npos);
}

// Each grain becomes one line, with the ordinal as a bracketed prefix when one is given.
TEST(RenderTextLine, Lines) {
  struct Case {
    std::string type;
    Json fields;
    std::optional<std::uint64_t> ordinal;
    std::string expected;
  };
  // Placeholders differ by type: a fact shows question marks for missing parts, while an
  // observation leaves the relation empty and so has two spaces in a row. An empty event still
  // gets its prefix and the space after it. Fields that are not an object give an empty line, and
  // then even the ordinal is dropped.
  const Case cases[] = {
      {"fact", {{"subject", "ann"}, {"relation", "likes"}, {"object", "blue"}}, 3, "[3] ann likes blue"},
      {"fact", {{"subject", "ann"}, {"relation", "likes"}, {"object", "blue"}}, std::nullopt, "ann likes blue"},
      {"observation", {{"subject", "db"}, {"object", "slow"}}, std::nullopt, "db  slow"},
      {"event", {{"content", "hello"}}, std::nullopt, "hello"},
      {"event", Json::object(), 1, "[1] "},
      {"fact", Json::object(), std::nullopt, "? ? ?"},
      {"tool", Json::object(), std::nullopt, "unknown [OK]"},
      {"tool", {{"tool_name", "grep"}, {"is_error", true}}, std::nullopt, "grep [FAIL]"},
      {"goal", {{"description", "ship"}}, std::nullopt, "[medium/active] ship"},
      {"workflow", {{"trigger", "nightly"}, {"nodes", {1, 2, 3}}, {"edges", {1, 2}}}, std::nullopt,
       "nightly (3 nodes, 2 edges)"},
      {"skill", {{"name", "n"}, {"domain", ""}}, std::nullopt, "n []"},
      {"consent", {{"is_withdrawal", true}}, std::nullopt, "? withdraws"},
      {"trigger", Json::object(), std::nullopt, "[trigger: 01234567]"},
      {"fact", Json::array(), 2, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_grain_text_line(fixture_view(c.type, c.fields), c.ordinal), c.expected) << c.type << c.fields;
}

TEST(ToonRender, Tables) {
  EXPECT_EQ(render_toon({}), "");
  // The JSON values are named locals declared before the views, so they live for as long as the
  // views are used.
  Json f1 = {{"subject", "alice"}, {"relation", "likes"}, {"object", "tea"}, {"confidence", 0.9}};
  Json f2 = Json::object();
  Json e1 = {{"content", "hi"}, {"role", nullptr}, {"speaker", "bot"}};
  std::vector<GrainView> views = {fixture_view("fact", f1), fixture_view("event", e1, 86400), fixture_view("fact", f2)};
  // Grains are grouped into one table per type, and the order is not that of the input: the event
  // comes before the facts although a fact was added first. A null role becomes user without
  // looking at speaker. In the empty fact the missing texts are quoted empty strings, but the
  // missing confidence is a bare empty cell.
  EXPECT_EQ(render_toon(views),
            "events[1]{role,time,content}:\nuser,1970-01-02,hi\n\n"
            "facts[2]{subject,content,confidence}:\nalice,likes tea,0.9\n\"\",\"\",");
}

TEST(ToonRender, RowsAndEscapes) {
  struct Case {
    std::string type;
    Json fields;
    std::string expected;
  };
  // is_error must be a real boolean, so the string "true" still gives ok. An empty tool name stays
  // empty instead of becoming unknown. Trigger cells follow the order of the field names. Literal
  // content is not quoted despite its comma, while the workflow counts are. Recommendation args
  // are joined with a semicolon, which keeps the cell free of commas and so of quotes.
  const Case cases[] = {
      {"tool", {{"is_error", "true"}, {"tool_name", ""}}, "\"\",ok,\"\""},
      {"consensus", {{"threshold", 0.5}, {"agreement_count", 3.0}}, "\"-\",0,\"\""},
      {"reasoning", {{"inference_method", ""}}, "reasoning,\"\""},
      {"state", {{"context", {{"label", "L"}, {"title", "T"}}}}, "L,L"},
      {"trigger", {{"kind", "cron"}, {"cron", "x"}, {"enabled", true}}, "x,\"true\",cron"},
      {"literal", {{"content", "x, y"}}, ",x, y,"},
      {"workflow", {{"name", "n"}, {"nodes", {1, 2, 3}}}, "\"\",\"3 nodes, 0 edges\""},
      {"skill", {{"name", "n"}, {"proficiency", -0.5}}, "n,\"\",\"-0.5\""},
      {"recommendation", {{"summary", {{"args", {{"b", 1}, {"a", "x"}}}}}}, "\"\",info,a=x; b=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(toon_row(fixture_view(c.type, c.fields)), c.expected) << c.type;

  // Text is quoted when it could be misread: a colon, a leading hyphen or space, or a word such as
  // true. Plain digits stay bare, so 42 is written without quotes but -1 with them.
  EXPECT_EQ(toon_escape("a:b"), "\"a:b\"");
  EXPECT_EQ(toon_escape("-1"), "\"-1\"");
  EXPECT_EQ(toon_escape("true"), "\"true\"");
  EXPECT_EQ(toon_escape("42"), "42");
  EXPECT_EQ(toon_escape(" x"), "\" x\"");
  EXPECT_EQ(toon_escape("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(toon_canonicalize(1.0), "1");
  // Large numbers are written out in full digits, without an exponent.
  EXPECT_EQ(toon_canonicalize(1e21), "1000000000000000000000");
  EXPECT_EQ(toon_canonicalize(0.1), "0.1");
  // The sign of negative zero is kept, and a value that is not a number becomes null.
  EXPECT_EQ(toon_canonicalize(-0.0), "-0");
  EXPECT_EQ(toon_canonicalize(std::nan("")), "null");
}

// Each row expects one list item, except that fields which are not an object give an empty string.
TEST(MarkdownRender, Items) {
  struct Case {
    std::string type;
    Json fields;
    std::uint32_t secs;
    Level level;
    std::string expected;
  };
  // Optional details appear only when they say something: a confidence of 1.0 and a zero time are
  // left out, and goal progress needs a goal_state beside it. superseded_by counts by its
  // presence, even when null. Consensus hides its counts when both are 0, but one agreement shows
  // both. A withdrawal must be a real boolean, so the string "true" reads as grants. An
  // observation without the usual parts lists its other fields but not observer_id.
  const Case cases[] = {
      {"fact", Json::array(), 0, std::nullopt, ""},
      {"fact", {{"subject", "alice"}, {"relation", "likes"}, {"object", "tea"}, {"confidence", 0.9}}, 1704153600,
       std::nullopt, "- **alice** likes tea *(0.90, 2024-01-02)*"},
      {"fact", {{"subject", "a"}, {"relation", "r"}, {"object", "o"}, {"confidence", 1.0}}, 0, std::nullopt,
       "- **a** r o"},
      {"fact", {{"subject", "a"}, {"superseded_by", nullptr}}, 0, std::nullopt, "- **a** *(superseded)*"},
      {"tool", {{"tool_name", "search"}, {"is_error", true}, {"content", "timeout"}}, 0, std::nullopt,
       "- **search** failed: timeout"},
      {"tool", {{"tool_name", "search"}}, 0, std::nullopt, "- **search** returned"},
      {"skill", {{"name", "n"}, {"description", "d"}, {"proficiency", 0.8}, {"when_to_use", "w"}}, 0,
       DisclosureLevel::Full, "- **n** \xE2\x80\x94 d (proficiency 0.80, practised 0\xC3\x97)\n\n*Use when*: w"},
      {"skill", {{"name", "n"}, {"description", "d"}, {"proficiency", 0.8}, {"when_to_use", "w"}}, 0,
       DisclosureLevel::Summary, "- **n** \xE2\x80\x94 d (proficiency 0.80, practised 0\xC3\x97)"},
      {"goal", {{"subject", "s"}, {"description", "d"}, {"goal_state", "active"}, {"progress", 0.5}}, 0,
       std::nullopt, "- **s**: d (active, 50% done)"},
      {"goal", {{"subject", "s"}, {"description", "d"}, {"progress", 0.5}}, 0, std::nullopt, "- **s**: d"},
      {"event", {{"content", "hello"}}, 0, std::nullopt, "- hello"},
      {"event", {{"type", "event"}, {"namespace", "n"}}, 0, std::nullopt, "- "},
      {"consensus", {{"agreement_count", 0}, {"dissent_count", 0}}, 0, std::nullopt, "- Consensus"},
      {"consensus", {{"agreement_count", 1}}, 0, std::nullopt, "- Consensus (1 agreed, 0 dissent)"},
      {"reasoning", {{"premises", {"a", "b"}}}, 0, std::nullopt, "- Reasoning (2 premises)"},
      {"workflow", Json::object(), 0, std::nullopt, "- **workflow** (on: workflow)"},
      {"consent", {{"is_withdrawal", "true"}, {"subject_did", "d"}}, 0, std::nullopt, "- **d** grants"},
      {"literal", {{"content", "**raw**"}}, 0, std::nullopt, "- **raw**"},
      {"literal", {{"content", 5}}, 0, std::nullopt, "- "},
      {"recommendation", {{"target_ref", "t"}}, 0, std::nullopt, "- [info] t \xE2\x86\x92 `t`"},
      {"observation", {{"observer_id", "o"}, {"value", 3}, {"unit", "C"}}, 0, std::nullopt, "- unit: C, value: 3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_grain_markdown_at(fixture_view(c.type, c.fields, c.secs), c.level), c.expected) << c.type << c.fields;
}

}  // namespace
}  // namespace kelno::cal
