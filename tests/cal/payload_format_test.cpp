/*
 * Checks how lists of grains are turned into text, mostly by comparing whole strings or prefixes
 * of the output. Grains come from one builder with a fixed hash, and many checks go through a
 * helper that calls format_grain_results and returns just its text. The clause tests sit one level
 * higher and look at which payload kind comes back and what it carries. The template tests reach
 * stored templates through a facade in the context, and read the shared warning vector between
 * calls, so it has to be empty before each check on it.
 */
#include <gtest/gtest.h>

#include <map>

#include "cal/payload/format.hpp"
#include "exec_test_facade.hpp"

namespace kelno::cal::shaping {
namespace {

// The hash is constant, so expected strings can be assembled from it. There is no object field
// unless extra supplies one, which is how the tests get a grain with a missing column.
CalGrainResult fact(std::string subject, core::Json extra = core::Json::object()) {
  CalGrainResult g;
  g.hash = std::string(64, 'c');
  g.grain_type = "fact";
  g.score = 1.0;
  g.fields = core::Json{{"subject", std::move(subject)}, {"relation", "likes"}, {"confidence", 0.9}};
  // Extra members are assigned by key after the defaults, so they can replace them: {"relation",
  // 5} turns "likes" into the number 5.
  for (auto it = extra.begin(); it != extra.end(); ++it) g.fields[it.key()] = it.value();
  return g;
}

// Keeps templates in memory and logs each recorded run, so a test can see both the lookup result
// and whether a run was reported. An unknown name gives an empty optional.
class TemplateFacade : public testing::TestFacade {
 public:
  // The transparent comparator lets find take the string_view directly, without building a
  // std::string for the lookup.
  std::map<std::string, TemplateInfo, std::less<>> templates;
  // Mutable because record_template_run is const in the interface and still has to append here.
  mutable std::vector<std::string> runs;
  std::optional<TemplateInfo> get_template(std::string_view name) const override {
    auto it = templates.find(name);
    if (it == templates.end()) return std::nullopt;
    return it->second;
  }
  void record_template_run(std::string_view name) const override { runs.emplace_back(name); }
};

// Warnings gathered here are dropped, so a test that cares about them must call
// format_grain_results itself. A failed render is reported as a non-fatal failure and yields an
// empty string, so the error result is never dereferenced.
std::string text_of(const std::vector<CalGrainResult>& gs, FormatSpec spec, GroupFields group_by = std::nullopt,
                    const FormatContext& ctx = {}) {
  std::vector<std::string> w;
  auto r = format_grain_results(gs, spec, group_by, ctx, {}, w);
  EXPECT_TRUE(r.has_value());
  return r ? r->text : "";
}

TEST(FormatRender, FixedRenderingsOfKnownGrains) {
  // The first grain holds a comma, quotes and a pipe to exercise escaping. The second has no
  // object, to show how each format fills the gap.
  const std::vector<CalGrainResult> gs = {fact("a,\"b\"", {{"object", "x|y"}}), fact("bob")};
  const std::string h = std::string(64, 'c');
  // CSV wraps a value holding a comma or quotes and doubles the inner quotes, so a,"b" becomes
  // "a,""b""". The pipe needs no escape here, and the missing object leaves nothing between two
  // commas.
  EXPECT_EQ(text_of(gs, fmt::Csv{}), "hash,grain_type,subject,relation,object,confidence\n" + h +
                                         ",fact,\"a,\"\"b\"\"\",likes,x|y,0.9\n" + h + ",fact,bob,likes,,0.9\n");
  // The table cuts the 64-character hash to its first 8 and escapes the pipe, which would
  // otherwise open a new column. Quotes stay as they are.
  EXPECT_EQ(text_of(gs, fmt::Table{}),
            "| hash | grain_type | subject | relation | object | confidence |\n| --- | --- | --- | --- | --- | --- |\n"
            "| cccccccc | fact | a,\"b\" | likes | x\\|y | 0.9 |\n| cccccccc | fact | bob | likes |  | 0.9 |\n");
  // Columns are separated by tabs, and a missing object is written as an underscore, so a line
  // still has three parts.
  EXPECT_EQ(text_of(gs, fmt::Triples{}), "a,\"b\"\tlikes\tx|y\nbob\tlikes\t_\n");
  // Fields come out in key order, not in the order fact() lists them, and the score is not
  // written.
  EXPECT_EQ(text_of({fact("bob")}, fmt::Yaml{}), "- hash: \"" + h +
                                                     "\"\n  grain_type: \"fact\"\n  fields:\n    confidence: 0.9\n"
                                                     "    relation: \"likes\"\n    subject: \"bob\"\n");
  EXPECT_EQ(text_of({fact("bob")}, fmt::Json{}, std::nullopt),
            "[\n  {\n    \"hash\": \"" + h +
                "\",\n    \"grain_type\": \"fact\",\n    \"score\": 1.0,\n    \"fields\": {\n      \"confidence\": 0.9,\n"
                "      \"relation\": \"likes\",\n      \"subject\": \"bob\"\n    }\n  }\n]");
  // A grain whose fields are not an object gives no line at all. A relation that is a number is
  // treated like an absent one and becomes an underscore.
  CalGrainResult odd = fact("z");
  odd.fields = core::Json::array();
  CalGrainResult numeric = fact("n", {{"relation", 5}});
  EXPECT_EQ(text_of({odd, numeric}, fmt::Triples{}), "n\t_\t_\n");
}

// With no grains, the formats that have a frame still write it: the header rows, the outer tags or
// the brackets. The others give an empty string.
TEST(FormatRender, EmptyLists) {
  struct Case {
    FormatSpec spec;
    std::string text;
  };
  const std::vector<Case> cases = {
      {fmt::Sml{}, "<grains>\n</grains>"},
      {fmt::Csv{}, "hash,grain_type,subject,relation,object,confidence\n"},
      {fmt::Table{}, "| hash | grain_type | subject | relation | object | confidence |\n| --- | --- | --- | --- | --- | --- |\n"},
      {fmt::Yaml{}, ""}, {fmt::Markdown{}, ""}, {fmt::Text{}, ""}, {fmt::Triples{}, ""}, {fmt::Json{}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of({}, c.spec), c.text);
}

// Two grains share the subject "a" and one has "b", which covers both the plural and the singular
// heading.
TEST(FormatRender, GroupedRenderings) {
  const std::vector<CalGrainResult> gs = {fact("a"), fact("a"), fact("b")};
  const GroupFields by = std::vector<std::string>{"subject"};
  const std::string md = text_of(gs, fmt::Markdown{}, by);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(md.rfind("### a (2 memories)\n\n", 0), 0u);
  EXPECT_NE(md.find("### b (1 memory)\n\n"), std::string::npos);
  const std::string text = text_of(gs, fmt::Text{}, by);
  EXPECT_EQ(text.rfind("--- Group 1/2: a (2 memories) ---\n[1] ", 0), 0u) << text;
  // Numbering runs on inside a group and starts again at [1] in the next, as the second group's
  // check shows.
  EXPECT_NE(text.find("\n[2] "), std::string::npos);
  EXPECT_NE(text.find("\n\n--- Group 2/2: b (1 memory) ---\n[1] "), std::string::npos);
  const std::string sml = text_of(gs, fmt::Sml{}, by);
  EXPECT_EQ(sml.rfind("<grains>\n  <group key=\"a\" count=\"2\">\n    <", 0), 0u) << sml;
  // Grouped JSON is an array of group objects, with members in key order: count, grains,
  // group_key.
  const std::string json = text_of({fact("a")}, fmt::Json{}, by);
  EXPECT_EQ(json.rfind("[\n  {\n    \"count\": 1,\n    \"grains\": [", 0), 0u) << json;
  EXPECT_NE(json.find("\"group_key\": \"a\"\n  }\n]"), std::string::npos);
}

TEST(FormatClauseApply, PayloadKindsAndJsonShortcut) {
  std::vector<std::string> w;
  const FormatClause json = SingleFormat{fmt::Json{}};
  // A count has no grains to render, so it comes through the clause with its value kept.
  auto count = apply_format_clause(payload::Count{3}, json, std::nullopt, std::nullopt, {}, w);
  EXPECT_EQ(std::get<payload::Count>(*count).count, 3u);
  // JSON keeps the grains as structured data instead of making text. The total of 40 is replaced
  // by the length of the list, 1.
  auto grains = apply_format_clause(payload::Grains{{fact("a")}, 40}, json, std::nullopt, std::nullopt, {}, w);
  EXPECT_EQ(std::get<payload::Grains>(*grains).total_available, 1u);
  // An assembled payload under a JSON clause becomes a plain grain list, so its sources and token
  // figures are no longer carried.
  auto assembled = apply_format_clause(payload::Assembled{{fact("a")}, {SourceMeta{"s", 1, 1, 1, {}}}, 1, 10, false, 1},
                                       json, std::nullopt, std::nullopt, {}, w);
  EXPECT_TRUE(std::holds_alternative<payload::Grains>(*assembled));
  // Any text format in this position gives a Formatted payload; the grains travel along beside the
  // text.
  auto csv = apply_format_clause(payload::Grains{{fact("a")}, 1}, FormatClause{SingleFormat{fmt::Csv{}}},
                                 std::nullopt, std::nullopt, {}, w);
  const auto& f = std::get<payload::Formatted>(*csv);
  EXPECT_EQ(f.format, "csv");
  EXPECT_EQ(f.grain_count, 1u);
  EXPECT_EQ(f.grain_results.size(), 1u);
  EXPECT_TRUE(w.empty());
}

TEST(FormatClauseApply, MultiKeys) {
  std::vector<std::string> w;
  const std::vector<CalGrainResult> gs = {fact("a")};
  // Outputs are stored by alias, so a repeated alias leaves one entry, and the later format,
  // Markdown, wins.
  auto same_alias = apply_format_clause_to_grains(
      gs, MultiFormat{{AliasedFormat{"x", fmt::Json{}}, AliasedFormat{"x", fmt::Markdown{}}}}, std::nullopt, {}, {}, w);
  const auto& m = std::get<payload::MultiFormatted>(*same_alias);
  ASSERT_EQ(m.formats.size(), 1u);
  EXPECT_EQ(m.formats.at("x"), text_of(gs, fmt::Markdown{}));
  // Without an alias the format's own name is the key, which keeps the two outputs apart.
  auto plain = apply_format_clause_to_grains(
      gs, MultiFormat{{AliasedFormat{std::nullopt, fmt::Json{}}, AliasedFormat{std::nullopt, fmt::Markdown{}}}},
      std::nullopt, {}, {}, w);
  const auto& p = std::get<payload::MultiFormatted>(*plain);
  EXPECT_EQ(p.formats.size(), 2u);
  EXPECT_EQ(p.formats.at("json").front(), '[');
}

TEST(FormatTemplates, NamedTemplatesAndWarnings) {
  TemplateFacade facade;
  FormatContext ctx;
  ctx.facade = &facade;
  std::vector<std::string> w;
  // An unknown name is an error, not a warning, even when there are no grains to render.
  auto missing = format_grain_results({}, fmt::Preset{"nope"}, std::nullopt, ctx, {}, w);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "CAL-E045: Template \"nope\" not found");

  facade.templates["each"] = TemplateInfo{"each", "{{#each grains}}{{subject}};{{/each}}", {}, {}, {}, false};
  // One grain more than the 200 that {{#each}} renders, so exactly one warning is expected.
  std::vector<CalGrainResult> many(201, fact("s"));
  auto r = format_grain_results(many, fmt::TemplateRef{"each"}, std::nullopt, ctx, {}, w);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->format, "template");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("CAL-W011: {{#each}} rendered 200 of 201 grains", 0), 0u) << w[0];
  // A single entry shows that the failed lookup above recorded no run.
  EXPECT_EQ(facade.runs, (std::vector<std::string>{"each"}));
  w.clear();
  // Exactly 200 grains fit, so no warning follows. Preset finds the stored template by the same
  // name as TemplateRef.
  many.pop_back();
  ASSERT_TRUE(format_grain_results(many, fmt::Preset{"each"}, std::nullopt, ctx, {}, w));
  EXPECT_TRUE(w.empty());

  const std::vector<CalGrainResult> one = {fact("zed")};
  auto inline_text = format_grain_results(one, fmt::Template{"<{{subject}}>"}, std::nullopt, ctx, {}, w);
  ASSERT_TRUE(inline_text) << inline_text.error().to_string();
  EXPECT_NE(inline_text->text.find("<zed>"), std::string::npos) << inline_text->text;
}

}  // namespace
}  // namespace kelno::cal::shaping
