/*
 * Checks how template source becomes a node tree or sections, how parent and child templates
 * merge, and how the registry stores them. Parser tests read the tree with std::get, which throws
 * on a wrong node kind and so fails the test, or compare the full error text through error_of().
 * Section tests cover the split into named bodies that comes before parsing and the fallback to a
 * plain template. Registry tests build a fresh TemplateRegistry, so names and counts do not carry
 * over between them.
 */
#include <gtest/gtest.h>

#include <string>

#include "cal/present/pattern_cache.hpp"
#include "cal/present/template.hpp"
#include "cal/present/template_registry.hpp"
#include "cal/present/template_sections.hpp"

namespace kelno::cal {
namespace {

// Returns a marker on success, so a source that parses when it should fail shows up as a plain
// text mismatch. Going through parse_template_any covers sectioned sources as well.
std::string error_of(std::string_view source) {
  auto t = parse_template_any(source);
  return t ? std::string("<ok>") : t.error().to_string();
}

TEST(TemplateParse, TextAndVariables) {
  auto t = parse_template("Hi {{subject}}!");
  ASSERT_TRUE(t);
  // Text around a tag becomes nodes of its own, in source order.
  ASSERT_EQ(t->nodes.size(), 3u);
  EXPECT_EQ(std::get<TextNode>(t->nodes[0].kind).text, "Hi ");
  EXPECT_EQ(std::get<VariableNode>(t->nodes[1].kind).name, "subject");
  EXPECT_EQ(std::get<TextNode>(t->nodes[2].kind).text, "!");

  // Only a double opening brace starts a tag. Single braces and a closing pair with no opening are
  // ordinary text, and the whole stays one node instead of being split at each brace.
  auto stray = parse_template("a { b } c }}");
  ASSERT_TRUE(stray);
  ASSERT_EQ(stray->nodes.size(), 1u);
  EXPECT_EQ(std::get<TextNode>(stray->nodes[0].kind).text, "a { b } c }}");
}

TEST(TemplateParse, SizeLimit) {
  // The limit is inclusive: 4096 bytes parse and one more is refused.
  EXPECT_TRUE(parse_template(std::string(4096, 'x')));
  EXPECT_EQ(error_of(std::string(4097, 'x')), "CAL-E040: Template too large (4097 bytes, max 4096)");
}

// The messages are compared in full, so they also fix which check runs first when a source has
// several faults.
TEST(TemplateParse, Errors) {
  struct Case {
    std::string source;
    std::string error;
  };
  // A tag starts at the first two braces, so a third becomes part of the name, as in "{subject".
  // Filter names are case-sensitive. truncate() passes an empty argument, which is not a number,
  // while truncate without parentheses is accepted elsewhere. {{else}} belongs to the if form
  // only. The nested each is found even with an if block in between. The six-level chain starting
  // with an unknown name reports the name first, so the depth row uses a known field at every
  // level.
  const Case cases[] = {
      {"{{", "CAL-E049: Template syntax error: unclosed template tag (missing `}}`)"},
      {"{{{subject}}}", "CAL-E042: Unknown template variable \"{subject\""},
      {"{{ }}", "CAL-E049: Template syntax error: empty variable name"},
      {"{{|uppercase}}", "CAL-E049: Template syntax error: empty variable name"},
      {"{{subject||uppercase}}", "CAL-E049: Template syntax error: empty filter name"},
      {"{{subject|UPPERCASE}}", "CAL-E043: Unknown template filter \"UPPERCASE\""},
      {"{{subject|(3)}}", "CAL-E043: Unknown template filter \"\""},
      {"{{subject|truncate(0)}}", "CAL-E049: Template syntax error: truncate argument 0 out of range [1, 100000]"},
      {"{{subject|truncate(100001)}}",
       "CAL-E049: Template syntax error: truncate argument 100001 out of range [1, 100000]"},
      {"{{subject|truncate(-5)}}", "CAL-E049: Template syntax error: truncate argument \"-5\" is not a valid number"},
      {"{{subject|truncate()}}", "CAL-E049: Template syntax error: truncate argument \"\" is not a valid number"},
      {"{{subject|truncate(x)}}", "CAL-E049: Template syntax error: truncate argument \"x\" is not a valid number"},
      {"{{subject|split(\",\", x)}}", "CAL-E049: Template syntax error: split index \"x\" is not a number"},
      {"{{subject|get(\"a.b.c.d.e.f.g.h.i\")}}",
       "CAL-E049: Template syntax error: get path \"a.b.c.d.e.f.g.h.i\" is 9 segments deep (max 8)"},
      {"{{subject|between(\"[\")}}",
       "CAL-E049: Template syntax error: between requires two delimiters, e.g. between(\"[\", \"]\")"},
      {"{{#if confidence}}x", "CAL-E049: Template syntax error: unclosed {{#if}} block"},
      {"{{/if}}", "CAL-E049: Template syntax error: unexpected closing tag \"if\""},
      {"{{#confidence}}A{{else}}B{{/confidence}}",
       "CAL-E049: Template syntax error: {{else}} without matching {{#if}}"},
      {"{{^}}x{{/}}", "CAL-E049: Template syntax error: {{^}} requires a field name"},
      {"{{#if}}x{{/if}}", "CAL-E049: Template syntax error: {{#if}} requires a field name"},
      {"{{#each items}}x{{/each}}", "CAL-E049: Template syntax error: {{#each}} only supports \"grains\", got \"items\""},
      {"{{#each}}{{#if subject}}{{#each}}{{/each}}{{/if}}{{/each}}",
       "CAL-E041: Nested {{#each}} blocks are not allowed"},
      {"{{#foo bar}}x{{/foo bar}}", "CAL-E049: Template syntax error: unknown section type \"foo bar\""},
      {"{{#}}x{{/}}", "CAL-E042: Unknown template variable \"\""},
      {"{{#a}}{{#b}}{{#c}}{{#d}}{{#e}}{{#f}}{{/f}}{{/e}}{{/d}}{{/c}}{{/b}}{{/a}}",
       "CAL-E042: Unknown template variable \"a\""},
      {"{{#subject}}{{#subject}}{{#subject}}{{#subject}}{{#subject}}{{#subject}}{{/subject}}{{/subject}}"
       "{{/subject}}{{/subject}}{{/subject}}{{/subject}}",
       "CAL-E117: Template nesting too deep (max 5 levels)"},
      // A field section's name is checked as it opens; an if form's only
      // after the whole template parsed.
      {"{{#nope}}x{{/nope}} {{", "CAL-E042: Unknown template variable \"nope\""},
      {"{{#if nope}}x{{/if}} {{", "CAL-E049: Template syntax error: unclosed template tag (missing `}}`)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.source), c.error) << c.source;
}

// Five levels is the last depth allowed; the table of errors holds the same shape with six.
TEST(TemplateParse, NestingOfFiveParses) {
  EXPECT_TRUE(parse_template("{{#subject}}{{#subject}}{{#subject}}{{#subject}}{{#subject}}{{/subject}}{{/subject}}"
                             "{{/subject}}{{/subject}}{{/subject}}"));
}

TEST(TemplateParse, FilterArguments) {
  // A space, parentheses and quotes are three ways to write the same argument, and all must give
  // the same parsed filter.
  for (std::string_view src : {"{{subject|truncate 40}}", "{{subject|truncate(40)}}", "{{subject|truncate(\"40\")}}"}) {
    auto t = parse_template(src);
    ASSERT_TRUE(t) << src;
    const auto& f = std::get<VariableNode>(t->nodes[0].kind).filters.at(0);
    EXPECT_EQ(f.name, "truncate");
    EXPECT_EQ(f.args, std::vector<std::string>{"40"});
    EXPECT_EQ(f.arg, "40");
  }
  // A leading plus sign is accepted although a minus is refused, and without any argument the
  // filter uses its default length.
  EXPECT_TRUE(parse_template("{{subject|truncate(+5)}}"));
  EXPECT_TRUE(parse_template("{{subject|truncate}}"));

  // A pipe inside quotes does not start a new filter, so this gives two filters and not three.
  auto quoted = parse_template("{{subject | default(\"a|b\") | between(\"[\", \"]\")}}");
  ASSERT_TRUE(quoted);
  const auto& filters = std::get<VariableNode>(quoted->nodes[0].kind).filters;
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].arg, "a|b");
  EXPECT_EQ(filters[1].args, (std::vector<std::string>{"[", "]"}));
  // arg is the whole argument text with only its outermost quotes removed. From "[", "]" the first
  // and last quote go, and the inner ones stay. Filters with several arguments therefore have to
  // read args.
  EXPECT_EQ(filters[1].arg, "[\", \"]");

  // Nothing but blanks after the last pipe means no filter, while an empty name between two pipes
  // is an error.
  auto no_filter = parse_template("{{ subject | }}");
  ASSERT_TRUE(no_filter);
  EXPECT_TRUE(std::get<VariableNode>(no_filter->nodes[0].kind).filters.empty());
  EXPECT_TRUE(parse_template("{{subject|split(\",\", 0)}}"));
  // Eight segments is the deepest path allowed; nine is refused in the table of errors.
  EXPECT_TRUE(parse_template("{{subject|get(\"a.b.c.d.e.f.g.h\")}}"));
}

TEST(TemplateParse, SplitFilterArgsAndUnquote) {
  // No text means no arguments, but each comma adds one, even if it is empty: a single comma gives
  // two empty strings.
  EXPECT_TRUE(split_filter_args("").empty());
  EXPECT_EQ(split_filter_args("a,"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(split_filter_args(","), (std::vector<std::string>{"", ""}));
  // Commas inside quotes do not split. An escaped quote does not end its string, and the backslash
  // stays in the result.
  EXPECT_EQ(split_filter_args("\"a,b\", 'c\\'d'"), (std::vector<std::string>{"a,b", "c\\'d"}));
  // Blank input gives no value at all instead of an empty string. Otherwise the text is trimmed,
  // and quotes are removed only if both ends match.
  EXPECT_EQ(unquote("  "), std::nullopt);
  EXPECT_EQ(unquote(" 40 "), "40");
  EXPECT_EQ(unquote("'x'"), "x");
  EXPECT_EQ(unquote("\"x'"), "\"x'");
}

TEST(TemplateParse, MatchPatternsCompileOnce) {
  // The odd group name keeps this pattern apart from those of other tests, so its first compile
  // happens here.
  const std::string bad = "{{subject|match(\"(unclosed-group-7\")}}";
  std::string err = error_of(bad);
  EXPECT_TRUE(err.starts_with("CAL-E049: Template syntax error: match pattern \"(unclosed-group-7\" does not compile. "
                              "Note this is the RE2 regex dialect"))
      << err;
  // The count is taken after the first failure. Parsing the same source again must give the same
  // error without another compile, which shows that failed patterns are remembered too.
  std::size_t before = pattern_compile_count();
  EXPECT_EQ(error_of(bad), err);
  EXPECT_EQ(pattern_compile_count(), before);
  // RE2 has no backreferences, so a pattern that other regex dialects accept is refused at parse
  // time.
  EXPECT_TRUE(error_of("{{subject|match(\"(a)\\1\")}}").starts_with("CAL-E049"));
  EXPECT_EQ(error_of("{{subject|match(\"" + std::string(513, 'a') + "\")}}"),
            "CAL-E049: Template syntax error: match pattern too long (513 chars, max 512)");
}

TEST(TemplateParse, Blocks) {
  auto t = parse_template("{{#if confidence}}A{{else}}B{{/if}}");
  ASSERT_TRUE(t);
  const auto& b = std::get<IfBlock>(t->nodes[0].kind);
  EXPECT_EQ(b.field, "confidence");
  EXPECT_EQ(std::get<TextNode>(b.then_nodes.at(0).kind).text, "A");
  EXPECT_EQ(std::get<TextNode>(b.else_nodes.at(0).kind).text, "B");

  // A plain field section is stored as an IfBlock too, with an empty else branch.
  auto section = parse_template("{{#confidence}}A{{/confidence}}");
  ASSERT_TRUE(section);
  EXPECT_TRUE(std::get<IfBlock>(section->nodes[0].kind).else_nodes.empty());

  for (std::string_view src : {"{{#grain_type \"fact\"}}x{{/grain_type}}", "{{#grain_type 'fact'}}x{{/grain_type}}",
                               "{{#grain_type fact}}x{{/grain_type}}"}) {
    auto g = parse_template(src);
    ASSERT_TRUE(g) << src;
    EXPECT_EQ(std::get<GrainTypeBlock>(g->nodes[0].kind).type_name, "fact");
  }
  // With an argument grain_type tests the grain's type; without one it is an ordinary section on a
  // field of that name.
  auto bare = parse_template("{{#grain_type}}x{{/grain_type}}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<IfBlock>(bare->nodes[0].kind).field, "grain_type");

  auto each = parse_template("{{#each}}x{{/each}}");
  ASSERT_TRUE(each);
  // An each without a name loops over grains.
  EXPECT_EQ(std::get<EachBlock>(each->nodes[0].kind).collection, "grains");
  EXPECT_TRUE(nodes_contain_each(each->nodes));
  // The search has to go down through nested blocks: here each sits inside a grain_type block
  // inside an inverted section.
  auto deep = parse_template("{{^subject}}{{#grain_type fact}}{{#each grains}}{{/each}}{{/grain_type}}{{/subject}}");
  ASSERT_TRUE(deep);
  EXPECT_TRUE(nodes_contain_each(deep->nodes));
  EXPECT_FALSE(nodes_contain_each(t->nodes));

  // Text in a comment is trimmed but never read as filters, so the unknown name nope raises no
  // error.
  auto comment = parse_template("{{! a | b | nope }}");
  ASSERT_TRUE(comment);
  EXPECT_EQ(std::get<CommentNode>(comment->nodes[0].kind).text, "a | b | nope");
}

TEST(TemplateParse, VariableNames) {
  // Parameter names after the dollar sign may start with a letter or an underscore; digits are
  // allowed after that.
  for (std::string_view ok : {"$x1", "$_x", "group.key.3", "group.key.0", "group.count", "grain.type",
                              "grain.subject", "budget.remaining", "source.tokens_used", "assembly.intent",
                              "disclosure.level", "timestamp", "_now", "basis"}) {
    EXPECT_TRUE(validate_variable_name(ok)) << ok;
  }
  // Group keys are limited to the single digits 0 to 3, so 01 is refused as well. Names are
  // case-sensitive, and the type is reached as grain.type, not grain.grain_type.
  for (std::string_view bad : {"$1x", "$", "$a-b", "group.key.4", "group.key.01", "grain.grain_type", "Subject",
                               "grain.", "budget.left"}) {
    EXPECT_FALSE(validate_variable_name(bad)) << bad;
  }
}

// Only the split into bodies is tested here; the bodies are not parsed, so a name such as x need
// not be a known variable.
TEST(TemplateSections, Recognition) {
  struct Case {
    std::string source;
    std::optional<std::string> element;  // nullopt: not sectioned
  };
  // One newline next to each brace is dropped, but spaces are kept. Keywords match in any case,
  // and a repeated section replaces the earlier one. Text outside the sections or an unbalanced
  // brace makes the whole source plain, and so does the invisible right-to-left override in the
  // last row.
  const Case cases[] = {
      {"ELEMENT {\n{{grain.subject}}\n}", "{{grain.subject}}"},
      {"ELEMENT { {{grain.subject}} }", " {{grain.subject}} "},
      {"element {x}", "x"},
      {"ELEMENT {a}\nELEMENT {b}", "b"},
      {"ELEMENT", std::nullopt},
      {"ELEMENT x", std::nullopt},
      {"Title\nELEMENT {x}", std::nullopt},
      {"ELEMENT {x}}", std::nullopt},
      {"ELEMENT {{{x}}}", "{{x}}"},
      {"", std::nullopt},
      {"-- only a comment", std::nullopt},
      {"ELEMENT {x\xE2\x80\xAE}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto texts = parse_sectioned_source(c.source);
    if (!c.element) {
      EXPECT_FALSE(texts) << c.source;
      continue;
    }
    ASSERT_TRUE(texts) << c.source;
    EXPECT_EQ(texts->element, c.element) << c.source;
  }
  // Not sectioned is not an error: the text parses as a plain template.
  auto plain = parse_template_any("ELEMENT x");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_sectioned());
  EXPECT_EQ(std::get<TextNode>(plain->nodes.at(0).kind).text, "ELEMENT x");
}

TEST(TemplateSections, BodyLimitPerSection) {
  // Each body may use the full limit, so two bodies of 4096 bytes pass although the source is over
  // 8192.
  std::string ok = "HEADER {" + std::string(4096, 'h') + "}ELEMENT {" + std::string(4096, 'e') + "}";
  EXPECT_TRUE(parse_template_any(ok));
  std::string big = "HEADER {" + std::string(100, 'h') + "}ELEMENT {" + std::string(4097, 'e') + "}";
  // The reported size is that of the offending section alone, not of the whole source.
  EXPECT_EQ(error_of(big), "CAL-E040: Template too large (4097 bytes, max 4096)");
}

TEST(TemplateSections, MergeSectionedChildKeepsParentSections) {
  TemplateRegistry registry;
  const TemplateEntry* structured = registry.get("structured");
  ASSERT_NE(structured, nullptr);
  auto child = parse_template_any("ELEMENT_SUMMARY {short}");
  ASSERT_TRUE(child);
  // The child sets only the summary form. The full element must come from the parent, and the
  // child's summary replaces the parent's own.
  Template merged = merge_templates(structured->tpl, *child);
  ASSERT_TRUE(merged.is_sectioned());
  EXPECT_TRUE(merged.sections->element.has_value());
  EXPECT_EQ(std::get<TextNode>(merged.sections->element_summary->at(0).kind).text, "short");

  auto plain_parent = parse_template("x");
  ASSERT_TRUE(plain_parent);
  // A plain parent has no sections to hand down, so the result holds just what the child defines
  // and its text x does not become an element.
  Template only_child = merge_templates(*plain_parent, *child);
  EXPECT_FALSE(only_child.sections->element.has_value());
}

TEST(TemplateSections, MergePlainChildReplacesTypeBlocks) {
  // The child has three nodes: a fact block that matches one in the parent, an event block that
  // does not, and loose text.
  auto parent = parse_template("{{#each}}{{#grain_type \"fact\"}}A{{/grain_type}}{{/each}}");
  auto child = parse_template("{{#grain_type \"fact\"}}B{{/grain_type}}{{#grain_type \"event\"}}C{{/grain_type}} tail");
  ASSERT_TRUE(parent && child);
  Template merged = merge_templates(*parent, *child);
  // The fact block is replaced in place inside the parent's each, the event block is appended at
  // the top level, and the text " tail" is dropped. That leaves two nodes.
  ASSERT_EQ(merged.nodes.size(), 2u);
  const auto& each = std::get<EachBlock>(merged.nodes[0].kind);
  const auto& fact = std::get<GrainTypeBlock>(each.body.at(0).kind);
  EXPECT_EQ(std::get<TextNode>(fact.body.at(0).kind).text, "B");
  EXPECT_EQ(std::get<GrainTypeBlock>(merged.nodes[1].kind).type_name, "event");
  // The parent is unchanged.
  const auto& original = std::get<GrainTypeBlock>(std::get<EachBlock>(parent->nodes[0].kind).body.at(0).kind);
  EXPECT_EQ(std::get<TextNode>(original.body.at(0).kind).text, "A");

  TemplateRegistry registry;
  // A plain child cannot fill sections, so the sectioned form is given up and just the child's two
  // type blocks remain.
  Template over_sectioned = merge_templates(registry.get("compact")->tpl, *child);
  EXPECT_FALSE(over_sectioned.is_sectioned());
  EXPECT_EQ(over_sectioned.nodes.size(), 2u);
}

TEST(TemplateRegistry, BuiltIns) {
  TemplateRegistry registry;
  auto list = registry.list();
  ASSERT_EQ(list.size(), 3u);
  // Built-in entries have no update time.
  for (const auto& e : list) {
    EXPECT_TRUE(e.builtin);
    EXPECT_FALSE(e.updated_at);
  }
  const TemplateEntry* structured = registry.get("structured");
  ASSERT_NE(structured, nullptr);
  // The byte counts guard against accidental edits to the presets; a deliberate change to a preset
  // has to update its count here.
  EXPECT_EQ(structured->tpl.source.size(), 266u);
  EXPECT_EQ(registry.get("readable")->tpl.source.size(), 189u);
  EXPECT_EQ(registry.get("compact")->tpl.source.size(), 86u);
  for (std::string_view name : {"structured", "readable", "compact"}) {
    const TemplateEntry* e = registry.get(name);
    ASSERT_TRUE(e->tpl.is_sectioned()) << name;
    // Both element forms are present, so a preset has its own text at either disclosure level.
    EXPECT_TRUE(e->tpl.sections->element && e->tpl.sections->element_summary) << name;
    EXPECT_FALSE(e->tpl.sections->header) << name;
  }
}

TEST(TemplateRegistry, NameRule) {
  TemplateRegistry registry;
  EXPECT_TRUE(registry.register_template("weekly digest", "x", "", std::nullopt));
  EXPECT_TRUE(registry.register_template(std::string(64, 'a'), "x", "", std::nullopt));
  // A name starts with a letter, has at most 64 characters and may hold single spaces between
  // words, but none at the ends. The message repeats the name as given.
  for (std::string bad : {std::string("weekly  digest"), std::string(" weekly"), std::string("weekly "),
                          std::string("1weekly"), std::string("weekly!"), std::string(65, 'a'), std::string()}) {
    auto r = registry.register_template(bad, "x", "", std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "CAL-E115: Invalid template name \"" + bad + "\"");
  }
}

TEST(TemplateRegistry, BuiltinsAndInheritance) {
  TemplateRegistry registry;
  // Built-in names can be neither replaced nor deleted.
  EXPECT_EQ(registry.register_template("readable", "x", "", std::nullopt).error().to_string(),
            "CAL-E046: Built-in template \"readable\" cannot be modified");
  EXPECT_EQ(registry.delete_template("readable").error().to_string(),
            "CAL-E046: Built-in template \"readable\" cannot be modified");
  // The comparison is case-sensitive, so this is a separate custom template.
  EXPECT_TRUE(registry.register_template("Readable", "x", "", std::nullopt));
  // Extending a built-in uses up the single level of inheritance, which is why mine cannot be a
  // parent in the next check.
  EXPECT_TRUE(registry.register_template("mine", "ELEMENT_SUMMARY {s}", "", "readable"));
  EXPECT_EQ(registry.register_template("child", "x", "", "mine").error().to_string(),
            "CAL-E048: Template \"child\" exceeds maximum inheritance depth (1 level)");
  // Here case is ignored: "Data" is refused as the data preset and not reported as an unknown
  // parent.
  EXPECT_EQ(registry.register_template("child", "x", "", "Data").error().to_string(),
            "CAL-E119: Template \"child\" cannot extend the 'data' preset");
  EXPECT_EQ(registry.register_template("child", "x", "", "nope").error().to_string(),
            "CAL-E047: Template \"child\" extends unknown parent \"nope\"");
  // x served only as template source above and was never registered as a name.
  EXPECT_EQ(registry.delete_template("x").error().to_string(), "CAL-E045: Template \"x\" not found");
  EXPECT_TRUE(registry.delete_template("mine"));
  EXPECT_EQ(registry.get("mine"), nullptr);
}

TEST(TemplateRegistry, CountLimitAndReplace) {
  TemplateRegistry registry;
  // The limit covers custom templates only: fifty fit beside the three built-ins.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(registry.register_template("t" + std::to_string(i), "x", "", std::nullopt));
  EXPECT_EQ(registry.register_template("t50", "x", "", std::nullopt).error().to_string(),
            "CAL-E118: Too many templates (50, max 50)");
  registry.set_grain_types("t7", {"fact"});
  // Sets the last run to 5 and the update time to 1. The tiny update time lets the check after the
  // replacement tell that a new one was written.
  registry.restore_timestamps("t7", 5, 1);
  // Recording a run for an unknown name is accepted without creating an entry.
  registry.record_run("absent");
  EXPECT_EQ(registry.get("t7")->last_run_at, 5u);
  // A source that fails to parse leaves the entry unchanged.
  EXPECT_FALSE(registry.register_template("t7", "{{", "", std::nullopt));
  EXPECT_EQ(registry.get("t7")->grain_types, std::vector<std::string>{"fact"});
  // Replacing is not counted, and clears grain types and last run.
  ASSERT_TRUE(registry.register_template("t7", "y", "new", std::nullopt));
  // The entry is fetched again instead of keeping a pointer from before the replacement.
  const TemplateEntry* e = registry.get("t7");
  EXPECT_EQ(e->tpl.source, "y");
  EXPECT_TRUE(e->grain_types.empty());
  EXPECT_FALSE(e->last_run_at);
  EXPECT_GT(e->updated_at.value_or(0), 1u);
}

TEST(TemplateRegistry, ListNewestFirst) {
  TemplateRegistry registry;
  ASSERT_TRUE(registry.register_template("a", "x", "", std::nullopt));
  ASSERT_TRUE(registry.register_template("b", "x", "", std::nullopt));
  // Explicit times make the order certain without relying on the clock. a was registered first and
  // also gets the older time, so b has to come out ahead.
  registry.restore_timestamps("a", std::nullopt, 100);
  registry.restore_timestamps("b", std::nullopt, 200);
  auto list = registry.list();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "b");
  EXPECT_EQ(list[1].name, "a");
  // The built-ins have no update time and follow the custom templates.
  EXPECT_TRUE(list[2].builtin && list[3].builtin && list[4].builtin);
}

TEST(TemplateRegistry, PersistedForm) {
  // An unknown key is ignored, and the optional parent and times may be absent.
  auto read = read_persisted_template(R"({"source":"x","description":"d","grain_types":[],"extra":1})");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->parent);
  EXPECT_FALSE(read->last_run_at);
  EXPECT_FALSE(read->updated_at);

  // grain_types has to be present even when there is nothing to list: an empty array is accepted,
  // a missing key is not.
  auto missing = read_persisted_template(R"({"source":"x","description":"d"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("missing field `grain_types`")) << missing.error().to_string();
  // A repeated key is refused rather than letting one of the two values win silently.
  auto twice = read_persisted_template(R"({"source":"x","source":"y","description":"d","grain_types":[]})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().to_string().starts_with("duplicate field `source`")) << twice.error().to_string();

  // The values are given by position: source, description, parent, grain types, last run and
  // update time, the same order as the keys in the written text.
  PersistedTemplate record{"{{grain.subject}}", "subjects only", std::nullopt, {"fact"}, std::nullopt, std::nullopt};
  const std::string text = write_persisted_template(record);
  // Absent values are written as null and not left out, and the key order is fixed because the
  // text is compared as a whole.
  EXPECT_EQ(text,
            R"({"source":"{{grain.subject}}","description":"subjects only","parent":null,"grain_types":["fact"],)"
            R"("last_run_at":null,"updated_at":null})");
  record.parent = "readable";
  record.updated_at = 1700000000;
  // Reading back what was written must give an equal record, here with a parent and an update time
  // set and the last run still null.
  auto back = read_persisted_template(write_persisted_template(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
}

}  // namespace
}  // namespace kelno::cal
