// Result templates: the parser of both template forms, and a render of
// what it accepts over a few grains with nested, missing and odd fields.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto tpl = cal::parse_template_any(fuzz::as_text(data, size));
  if (!tpl) return 0;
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
    (void)cal::render_sectioned(*tpl->sections, sources, context, &assembly, kLimit);
  } else {
    if (const auto out = cal::render_with_limit(*tpl, grains, context, kLimit)) FUZZ_CHECK(out->size() <= kLimit);
  }
  return 0;
}
