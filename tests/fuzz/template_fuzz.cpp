// Result templates: the parser of both template forms, and a render of
// what it accepts over a few grains with nested, missing and odd fields.
// What parses keeps the language's limits (nesting, each blocks, variable
// names); a render fails only with the two render errors, renders the same
// twice, and a text without tags renders as itself.
#include <array>
#include <cstddef>
#include <cstdint>

#include "cal/present/template.hpp"
#include "cal/present/template_render.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

constexpr std::string_view kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

const core::Json& fields() {
  static const core::Json value = core::Json::parse(R"({
    "content": "Ada prefers tea", "subject": "ada", "relation": "prefers", "object": "tea",
    "confidence": 0.75, "tags": ["pii:name", "x"], "n": -3, "big": 18446744073709551615,
    "nested": {"a": [1, {"b": null}], "c": ""}, "created_at": 1700000000000
  })");
  return value;
}

}  // namespace

// Blocks nest at most kMaxTemplateDepth deep, an each block never holds
// another, and its collection is the grains.
void check_nodes(const cal::NodeList& nodes, std::size_t depth, bool inside_each) {
  for (const auto& node : nodes) {
    const auto nested = [&](const cal::NodeList& body, bool each) {
      FUZZ_CHECK(depth + 1 <= cal::kMaxTemplateDepth);
      check_nodes(body, depth + 1, inside_each || each);
    };
    if (const auto* each = std::get_if<cal::EachBlock>(&node.kind)) {
      FUZZ_CHECK(!inside_each && each->collection == "grains");
      nested(each->body, true);
    } else if (const auto* b = std::get_if<cal::IfBlock>(&node.kind)) {
      nested(b->then_nodes, false);
      nested(b->else_nodes, false);
    } else if (const auto* b = std::get_if<cal::InvertedBlock>(&node.kind)) {
      nested(b->body, false);
    } else if (const auto* b = std::get_if<cal::GrainTypeBlock>(&node.kind)) {
      nested(b->body, false);
    }
  }
}

// A render fails only at the output limit or on an unknown filter.
template <class Rendered>
void check_failure(const Rendered& out) {
  if (!out) FUZZ_CHECK(out.error().code() == "CAL-E050" || out.error().code() == "CAL-E043");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto source = fuzz::as_text(data, size);
  const auto tpl = cal::parse_template_any(source);
  if (!tpl) {
    fuzz::answer("refused " + std::string(tpl.error().code()));
    return 0;
  }
  FUZZ_CHECK(tpl->source == source && source.size() <= cal::kMaxTemplateBytes);
  FUZZ_CHECK(cal::validate_variables(tpl->nodes).has_value());
  check_nodes(tpl->nodes, 0, false);
  if (tpl->is_sectioned()) {
    FUZZ_CHECK(tpl->nodes.empty());
    for (const auto* section : {&tpl->sections->header, &tpl->sections->element, &tpl->sections->element_summary,
                                &tpl->sections->element_omit, &tpl->sections->source_break, &tpl->sections->footer})
      if (*section) check_nodes(**section, 0, false);
  }
  const std::array<cal::TemplateGrain, 3> grains = {
      cal::TemplateGrain{kHash, "fact", 0.5, &fields()},
      cal::TemplateGrain{kHash, "event", -1.0, nullptr},
      cal::TemplateGrain{kHash, "group", 1e300, &fields()},
  };
  cal::TemplateContext context;
  context.params = {{"q", "tea"}, {"n", "3"}};
  context.now_secs = 1700000000;
  context.count = grains.size();
  constexpr std::size_t kLimit = 1 << 16;
  if (tpl->is_sectioned()) {
    const cal::SourceSection sources[] = {
        {"facts", std::span(grains).first(2), std::span(grains).last(1), 1, 10, true},
        {"empty", {}, {}, 0, 0, false},
    };
    cal::AssemblyContext assembly{"ctx", "answer", "tokens", 2, 3, 100, 10};
    const auto out = cal::render_sectioned(*tpl->sections, sources, context, &assembly, kLimit);
    check_failure(out);
    fuzz::answer(out ? *out : "render failed: " + std::string(out.error().code()));
    const auto again = cal::render_sectioned(*tpl->sections, sources, context, &assembly, kLimit);
    FUZZ_CHECK(out.has_value() == again.has_value() && (!out || *out == *again));
  } else {
    const auto out = cal::render_with_limit(*tpl, grains, context, kLimit);
    check_failure(out);
    fuzz::answer(out ? *out : "render failed: " + std::string(out.error().code()));
    if (out) {
      FUZZ_CHECK(out->size() <= kLimit);
      // Rendering keeps no state: the same template on the same grains
      // renders the same text, and text without tags renders as itself.
      const auto again = cal::render_with_limit(*tpl, grains, context, kLimit);
      FUZZ_CHECK(again.has_value() && *again == *out);
      if (source.find("{{") == std::string_view::npos) FUZZ_CHECK(*out == source);
    }
  }
  return 0;
}
