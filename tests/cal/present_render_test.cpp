/*
 * Renders small in-memory grain lists through the template engine and compares the exact output
 * text or error. The template tests mostly fill a Fixture, take its span of grains and pass it to
 * render(), which parses, renders and turns a failure into text, so both outcomes can be checked
 * as strings. Tests that need a chosen size limit, an assembly context or several sources call
 * render_with_limit or render_sectioned directly. The filter tests use no grains: run() and show()
 * parse one filter and apply it to a value built by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/present/template.hpp"
#include "cal/present/template_filters.hpp"
#include "cal/present/template_registry.hpp"
#include "cal/present/template_render.hpp"

namespace kelno::cal {
namespace {

using core::Json;

// Owns the data that the grains refer to. fields and types run in parallel, one entry in each per
// add(), and view() pairs them by index.
struct Fixture {
  std::vector<Json> fields;
  std::vector<std::string> types;
  std::vector<TemplateGrain> grains;

  void add(std::string type, Json f) {
    types.push_back(std::move(type));
    fields.push_back(std::move(f));
  }
  // Each grain holds a pointer into fields, and the returned span points into grains. A later
  // add() may reallocate fields and a later view() rebuilds grains, so take the view after the
  // last add() and take a new one if more is added.
  std::span<const TemplateGrain> view() {
    grains.clear();
    for (std::size_t i = 0; i < fields.size(); ++i)
      grains.push_back(TemplateGrain{"abcdef0123456789", types[i], 0.5, &fields[i]});
    return grains;
  }
};

// Failures come back as text with a "parse: " or "render: " prefix, so a mismatch shows the reason
// in the test output. ctx is taken by value, which lets count be overwritten with the real number
// of grains without changing the caller's context.
std::string render(std::string_view source, std::span<const TemplateGrain> grains, TemplateContext ctx = {}) {
  auto t = parse_template_any(source);
  if (!t) return "parse: " + t.error().to_string();
  ctx.count = grains.size();
  auto out = render_with_limit(*t, grains, ctx, kDefaultRenderLimit);
  return out ? *out : "render: " + out.error().to_string();
}

TEST(RenderTemplate, LoopVariables) {
  Fixture fx;
  fx.add("fact", {{"subject", "a"}});
  fx.add("fact", {{"subject", "b"}});
  auto g = fx.view();
  // Outside an each block there is no loop position: _index falls back to 0, and _first is false
  // rather than true.
  EXPECT_EQ(render("{{_index}} {{_first}}", g), "0 false");
  EXPECT_EQ(render("{{#each}}[{{_index}} {{_first}} {{_last}} {{subject}}]{{/each}} {{_count}}", g),
            "[0 true false a][1 false true b] 2");
  TemplateContext ctx;
  ctx.now_secs = 1700000000;
  // Both values come from now_secs, but _now is in milliseconds and timestamp in seconds.
  EXPECT_EQ(render("{{_now}} {{timestamp}}", g, ctx), "1700000000000 1700000000");
  // A parameter that was not supplied renders as empty text and is not an error.
  EXPECT_EQ(render("[{{$missing}}]", g), "[]");
  ctx.params["who"] = "ann";
  EXPECT_EQ(render("{{$who}}", g, ctx), "ann");
  // The block compares against the current grain. Outside each there is none, so nothing is
  // rendered although both grains are facts.
  EXPECT_EQ(render("{{#grain_type \"fact\"}}x{{/grain_type}}", g), "");
  EXPECT_EQ(render("{{#each}}{{#grain_type \"fact\"}}F{{/grain_type}}{{/each}}", g), "FF");
}

// The loop stops at its cap without reporting an error: 250 grains give 200 passes.
TEST(RenderTemplate, EachCapsAt200) {
  Fixture fx;
  for (int i = 0; i < 250; ++i) fx.add("fact", Json::object());
  EXPECT_EQ(render("{{#each}}x{{/each}}", fx.view()), std::string(200, 'x'));
}

TEST(RenderTemplate, OutputLimit) {
  Fixture fx;
  for (int i = 0; i < 3; ++i) fx.add("fact", {{"content", std::string(100, 'c')}});
  auto t = parse_template("{{#each}}{{content}}{{/each}}");
  ASSERT_TRUE(t);
  // Each grain adds 100 bytes, so the first two fit in 250 and the third brings the total to the
  // 300 named in the message.
  auto out = render_with_limit(*t, fx.view(), {}, 250);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "CAL-E050: Rendered output too large (300 bytes, max 250)");
}

TEST(RenderTemplate, AFilterChainCannotOutgrowTheLimitOnTheWay) {
  // Each json filter doubles a text of backslashes: forty of them would ask
  // for terabytes before the output was ever measured.
  Fixture fx;
  fx.add("fact", {{"content", std::string(8, '\\')}});
  std::string chain = "{{#each}}{{content";
  for (int i = 0; i < 40; ++i) chain += "|json";
  auto t = parse_template(chain + "}}{{/each}}");
  ASSERT_TRUE(t) << t.error().to_string();
  // The limit has to be applied between filters, not only to the finished output. The text grows
  // from 8 to 18, 38, 78 bytes and so on, as each pass escapes every character and adds two
  // quotes; the thirteenth pass gives 81918 bytes, the first size above 65536.
  auto out = render_with_limit(*t, fx.view(), {}, 1 << 16);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CalErrorKind::RenderedOutputTooLarge);
  // A chain that shrinks what it grew stays within the limit.
  fx.add("fact", {{"content", std::string(40000, 'c')}});
  auto kept = parse_template("{{#each}}{{content|json|truncate(10)}}{{/each}}");
  ASSERT_TRUE(kept) << kept.error().to_string();
  // The json step yields 40002 bytes, still under 65536, and truncate then leaves ten characters
  // and the dots. The view is taken again because a grain was added.
  EXPECT_TRUE(render_with_limit(*kept, fx.view(), {}, 1 << 16));
}

TEST(RenderTemplate, FieldValues) {
  Fixture fx;
  fx.add("fact", {{"confidence", 3.0},
                  {"importance", 0.25},
                  {"tags", {"a", "b"}},
                  {"summary", {{"k", 1}}},
                  {"count", 18446744073709551615ull},
                  {"unknown_field", "hidden"}});
  auto g = fx.view();
  // Whole floats lose their fraction, lists are joined with a comma and a space, and objects
  // become compact JSON. The large count goes through a double, so its last digits are rounded.
  // The score is the 0.5 that Fixture::view() sets.
  EXPECT_EQ(render("{{#each}}{{confidence}}|{{importance}}|{{tags}}|{{summary}}|{{count}}|{{grain.score}}{{/each}}", g),
            "3|0.25|a, b|{\"k\":1}|18446744073709552000|0.5");
  // The inverted section renders because the grain has no relation.
  EXPECT_EQ(render("{{#each}}{{#if confidence}}yes{{else}}no{{/if}}{{^relation}}-none{{/relation}}{{/each}}", g),
            "yes-none");
}

// grain.content is chosen by grain type, and each row fixes one choice or fallback.
TEST(RenderTemplate, ContentProjection) {
  struct Case {
    std::string type;
    Json fields;
    std::string expected;
  };
  // A present field wins even when it is empty: an empty tool_content hides content, and empty
  // args give empty text instead of target_ref, which is used only when summary is absent. The
  // number among the workflow nodes is skipped. A fact without an object ends after the relation,
  // with no trailing space.
  const Case cases[] = {
      {"fact", {{"relation", "mg:works_at"}, {"object", "Acme"}}, "works at Acme"},
      {"fact", {{"relation", "mg:works_at"}}, "works at"},
      {"tool", {{"tool_content", ""}, {"content", "c"}}, ""},
      {"tool", {{"content", "c"}}, "c"},
      {"state", {{"state_value", "v"}}, "v"},
      {"workflow", {{"nodes", {"a", 1, "b"}}}, "a -> b"},
      {"recommendation", {{"summary", {{"args", {{"b", 2}, {"a", "x"}}}}}, {"target_ref", "t"}}, "a=x, b=2"},
      {"recommendation", {{"summary", {{"args", Json::object()}}}, {"target_ref", "t"}}, ""},
      {"recommendation", {{"target_ref", "t"}}, "t"},
      {"other", {{"object", "o"}}, "o"},
  };
  for (const Case& c : cases) {
    Fixture fx;
    fx.add(c.type, c.fields);
    EXPECT_EQ(render("{{#each}}{{grain.content}}{{/each}}", fx.view()), c.expected) << c.type << c.fields;
  }
}

TEST(RenderTemplate, GrainAndGroupVariables) {
  Fixture fx;
  // With both keys and key present, group.key.0 reads keys, giving x and not k. The next grain has
  // only key, which then serves as index 0.
  fx.add("group", {{"keys", {"x", 7}}, {"key", "k"}, {"count", 2}});
  fx.add("group", {{"key", "solo"}});
  // Only the part after the last colon is humanized, so a:b:c_d becomes "c d". created_at is in
  // milliseconds: 90000 before now is 90 seconds, shown as whole minutes.
  fx.add("fact", {{"relation", "a:b:c_d"}, {"created_at", 1700000000000 - 90000}});
  TemplateContext ctx;
  ctx.now_secs = 1700000000;
  EXPECT_EQ(render("{{#each}}[{{group.key.1}}|{{group.key.0}}|{{group.count}}|{{grain.humanized_relation}}|"
                   "{{grain.relative_time}}]{{/each}}",
                   fx.view(), ctx),
            "[7|x|2||][|solo|||][|||c d|1m ago]");
}

TEST(RenderTemplate, AssemblyVariables) {
  // The first brace after HEADER opens the section body and the next two open a variable.
  auto t = parse_template_any("HEADER {{{budget.remaining}} {{budget.utilization}} [{{source.label}}]}");
  ASSERT_TRUE(t);
  AssemblyContext a;
  a.budget_used = 1200;
  a.budget_total = 1000;
  auto out = render_sectioned(*t->sections, {}, {}, &a, kDefaultRenderLimit);
  ASSERT_TRUE(out);
  // Overspending clamps remaining at 0 but leaves utilization above one: 1200 / 1000 is 1.2. The
  // label is empty since a header belongs to no source.
  EXPECT_EQ(*out, "0 1.2 []");
  a.budget_total = 0;
  // A zero total gives a utilization of 0 instead of a division by zero.
  EXPECT_EQ(*render_sectioned(*t->sections, {}, {}, &a, kDefaultRenderLimit), "0 0 []");
}

TEST(RenderTemplate, SectionedRender) {
  Fixture fx;
  for (const char* s : {"a", "b", "c", "d"}) fx.add("fact", {{"subject", s}});
  auto grains = fx.view();
  // Both sources are windows onto the same four grains: a and b, then c shown and d omitted.
  SourceSection sources[2];
  sources[0].label = "first";
  sources[0].grains = grains.subspan(0, 2);
  sources[1].label = "second";
  sources[1].grains = grains.subspan(2, 1);
  sources[1].omitted = grains.subspan(3, 1);
  auto t = parse_template_any(
      "HEADER {top}\nELEMENT {{{_index}}:{{subject}}@{{source.label}}}\nELEMENT_OMIT {omit {{_index}}}\n"
      "SOURCE_BREAK {--[{{source.label}}]}\nFOOTER {end}");
  ASSERT_TRUE(t) << t.error().to_string();
  auto out = render_sectioned(*t->sections, sources, {}, nullptr, kDefaultRenderLimit);
  ASSERT_TRUE(out);
  // _index runs on across sources and into the omitted grains, so c is 2 and d is 3. The break
  // comes between the sources and has an empty label. Pieces are joined with one newline.
  EXPECT_EQ(*out, "top\n0:a@first\n1:b@first\n--[]\n2:c@second\nomit 3\nend");

  auto hf = parse_template_any("HEADER {h} FOOTER {f}");
  // Without any element section the grains add nothing, not even blank lines.
  EXPECT_EQ(*render_sectioned(*hf->sections, sources, {}, nullptr, kDefaultRenderLimit), "h\nf");

  auto too_big = render_sectioned(*t->sections, sources, {}, nullptr, 10);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), CalErrorKind::RenderedOutputTooLarge);
}

TEST(RenderTemplate, DisclosurePicksElement) {
  Fixture fx;
  fx.add("fact", {{"subject", "s"}});
  TemplateContext summary;
  summary.disclosure = DisclosureLevel::Summary;
  // The disclosure level chooses between the two element forms, and whichever one exists stands in
  // for the other.
  EXPECT_EQ(render("ELEMENT {full} ELEMENT_SUMMARY {short}", fx.view(), summary), "short");
  EXPECT_EQ(render("ELEMENT {full}", fx.view(), summary), "full");
  EXPECT_EQ(render("ELEMENT_SUMMARY {short}", fx.view()), "short");
  EXPECT_EQ(render("ELEMENT {{{disclosure.level}} {{grain.is_summary}}}", fx.view(), summary), "summary true");
}

TEST(RenderTemplate, BuiltinPresets) {
  Fixture fx;
  fx.add("fact", {{"subject", "ann"}, {"relation", "likes"}, {"object", "tea"}, {"confidence", 0.9}});
  TemplateRegistry registry;
  TemplateContext ctx;
  // These calls bypass render(), so count has to be set by hand to match the single grain.
  ctx.count = 1;
  auto g = fx.view();
  EXPECT_EQ(*render_with_limit(registry.get("structured")->tpl, g, ctx, kDefaultRenderLimit),
            "<fact subject=\"ann\" confidence=\"0.9\">likes tea</fact>");
  EXPECT_EQ(*render_with_limit(registry.get("readable")->tpl, g, ctx, kDefaultRenderLimit),
            "- **ann** likes tea _(90%)_");
  EXPECT_EQ(*render_with_limit(registry.get("compact")->tpl, g, ctx, kDefaultRenderLimit), "ann likes tea");
}

// Puts the filter text through the real parser, then applies the first parsed filter to v; the
// name x is never looked up. The early returns are needed because EXPECT does not stop the
// function, and ASSERT cannot be used in one that returns a value.
ResolvedValue run(const std::string& filter, ResolvedValue v, TemplateContext ctx = {}) {
  auto parsed = parse_variable_and_filters("x | " + filter);
  EXPECT_TRUE(parsed) << filter << (parsed ? "" : parsed.error().to_string());
  if (!parsed) return ResolvedValue::missing();
  auto out = apply_filter(v, parsed->filters.at(0), ctx);
  EXPECT_TRUE(out);
  return out ? *out : ResolvedValue::missing();
}

// Compares display text, which hides the value's type; tests that care about the type call run()
// instead.
std::string show(const std::string& filter, ResolvedValue v, TemplateContext ctx = {}) {
  return run(filter, std::move(v), ctx).to_display();
}

using RV = ResolvedValue;

TEST(TemplateFilters, Truncate) {
  TemplateContext full, summary;
  summary.disclosure = DisclosureLevel::Summary;
  std::string hundred(100, 'a');
  EXPECT_EQ(show("truncate", RV::text(hundred), full), std::string(80, 'a') + "...");
  // Under Summary the cut is at 40 even when the template asks for 200.
  EXPECT_EQ(show("truncate(200)", RV::text(hundred), summary), std::string(40, 'a') + "...");
  // Lengths count characters, not bytes: this text is six bytes but five characters, so it is kept
  // whole.
  EXPECT_EQ(show("truncate(5)", RV::text("h\xC3\xA9llo")), "h\xC3\xA9llo");
  EXPECT_EQ(show("truncate(5)", RV::text("h\xC3\xA9llo!")), "h\xC3\xA9llo...");
}

TEST(TemplateFilters, TableOfCases) {
  struct Case {
    std::string filter;
    ResolvedValue input;
    std::string expected;
  };
  // Notable rows: date reads milliseconds, passes text through and keeps %% as written; percent
  // drops the fraction (0.956 gives 95%), stops at 0 below but has no upper cap; default treats 0
  // as empty; split trims its pieces; a match group that took no part gives empty text. Uppercase
  // may lengthen a word, and lowercase uses the final form of sigma. The split literal before "e"
  // keeps that letter out of the hex escape.
  const Case cases[] = {
      {"date", RV::integer(86400000), "1970-01-02"},
      {"date", RV::integer(-1), "<invalid date>"},
      {"date", RV::text("t"), "t"},
      {"date(\"%d/%m/%Y %H:%M %%\")", RV::integer(0), "01/01/1970 00:00 %%"},
      {"date(\"\")", RV::integer(0), ""},
      {"percent", RV::number(0.956), "95%"},
      {"percent", RV::number(-0.5), "0%"},
      {"percent", RV::integer(2), "200%"},
      {"json", RV::text("a\"b"), "\"a\\\"b\""},
      {"json", RV::list({"x", "y"}), "[\"x\",\"y\"]"},
      {"json", RV::missing(), "null"},
      {"json", RV::number(2.0), "2"},
      {"default(\"n/a\")", RV::integer(0), "n/a"},
      {"join(\" | \")", RV::list({"a", "b"}), "a | b"},
      {"join", RV::text("a, b"), "a, b"},
      {"split(\",\", 1)", RV::text("a, b ,c"), "b"},
      {"split(\",\", 9)", RV::text("a, b ,c"), ""},
      {"between(\"[\", \"]\")", RV::text("x [y] z"), "y"},
      {"between(\"[\", \"]\")", RV::text("x ]y[ z"), ""},
      {"match(\"([0-9]+)-([0-9]+)\", 2)", RV::text("10-20"), "20"},
      {"match(\"z\")", RV::text("abc"), ""},
      {"match(\"(a)|(b)\", 2)", RV::text("a"), ""},
      {"match(\"a\", 5)", RV::text("a"), ""},
      {"first_line", RV::text("one\r\ntwo"), "one"},
      {"strip_prefix(\"ab\")", RV::text("abc"), "c"},
      {"strip_suffix(\"bc\")", RV::text("abc"), "a"},
      {"humanize", RV::text("mg:handed_off_to"), "handed off to"},
      {"uppercase", RV::text("stra\xC3\x9F" "e"), "STRASSE"},
      {"lowercase", RV::text("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82"},
      {"get(\"a.1.b\")", RV::text(R"({"a":[5,{"b":true}]})"), "true"},
      {"get(\"a.1\")", RV::text(R"({"a":[5,{"b":true}]})"), R"({"b":true})"},
      {"get(\"a\")", RV::text(R"({"a":[5,{"b":true}]})"), R"([5,{"b":true}])"},
      {"get(\"a\")", RV::text("not json"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.filter, c.input), c.expected) << c.filter;

  // A value that default leaves alone keeps its integer type, and get returns a real boolean,
  // where show() would give only text.
  EXPECT_EQ(run("default(\"n/a\")", RV::integer(5)), RV::integer(5));
  EXPECT_EQ(run("get(\"a.1.b\")", RV::text(R"({"a":[5,{"b":true}]})")), RV::boolean(true));
  std::string deep = R"({"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":1}}}}}}}}})";
  // Eight segments walk eight of the nine nested objects; the innermost object comes back as JSON
  // text.
  EXPECT_EQ(run("get(\"a.a.a.a.a.a.a.a\")", RV::text(deep)), RV::text(R"({"a":1})"));
}

TEST(TemplateFilters, TimeTexts) {
  const std::int64_t now = 1700000000;
  TemplateContext ctx;
  ctx.now_secs = now;
  EXPECT_EQ(show("relative", RV::integer(now - 120), ctx), "2m ago");
  EXPECT_EQ(templates::humanize_time(now - 90, now), "1m ago");
  EXPECT_EQ(templates::humanize_time(now - 30 * 3600, now), "yesterday");
  EXPECT_EQ(templates::humanize_time(now - 400 * 86400, now), "1y ago");
  // The same moment in milliseconds gives the same answer as in seconds, so the unit is told from
  // the value itself.
  EXPECT_EQ(templates::humanize_time((now - 30 * 3600) * 1000, now), "yesterday");
  // A time in the future is shown as "0m ago" and never as a negative age.
  EXPECT_EQ(templates::humanize_time(now + 500, now), "0m ago");
  EXPECT_EQ(format_epoch(951782400, "%Y-%m-%d %H:%M:%S"), "2000-02-29 00:00:00");
  EXPECT_EQ(format_epoch(0, std::string(257, 'x')), "<format too long>");
}

TEST(TemplateFilters, UnknownFilterAtRenderTime) {
  // The filter is built by hand because the parser already refuses unknown names; only this way
  // does the name reach the check in apply_filter.
  Filter f{"nope", {}, std::nullopt};
  auto out = apply_filter(RV::text("x"), f, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "CAL-E043: Unknown template filter \"nope\"");
}

}  // namespace
}  // namespace kelno::cal
