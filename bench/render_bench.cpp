// Rendering 50 grain results: FORMAT sml (one element per grain) and a
// plain template with an each block and a filter.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cal/present/grain_view.hpp"
#include "cal/present/sml.hpp"
#include "cal/present/template.hpp"
#include "cal/present/template_render.hpp"

namespace {

using kelno::core::Json;

// Both benchmarks build the same fifty JSON objects once, before the timed loop, and turn them
// into text on every iteration. The SML path makes a view of each object and appends its rendering
// to one string, so making the views is part of its time. The template path parses its template
// and wraps the objects beforehand, so only the rendering is timed.
constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<Json> make_fields() {
  std::vector<Json> out;
  for (int i = 0; i < 50; ++i) {
    out.push_back({{"subject", "user-" + std::to_string(i)},
                   {"relation", "mg:prefers"},
                   {"object", "a fairly ordinary preference text number " + std::to_string(i)},
                   {"confidence", 0.85},
                   {"created_at", 1700000000000LL + i},
                   {"namespace", "shared"}});
  }
  return out;
}

void BM_RenderSml50(benchmark::State& state) {
  const auto fields = make_fields();
  for (auto _ : state) {
    // The string starts empty in each iteration, so its growth is timed too.
    std::string doc;
    for (const Json& f : fields) {
      auto view = kelno::cal::GrainView::from_result("fact", kHash, f);
      doc += kelno::cal::render_grain_sml_at(view, std::nullopt);
      doc.push_back('\n');
    }
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_RenderSml50);

void BM_RenderTemplate50(benchmark::State& state) {
  const auto fields = make_fields();
  std::vector<kelno::cal::TemplateGrain> grains;
  // Each grain holds the address of an element of fields, which must therefore outlive grains and
  // not be resized after this.
  for (const Json& f : fields) grains.push_back({kHash, "fact", 0.5, &f});
  auto tpl = kelno::cal::parse_template(
      "{{#each grains}}[{{_index}}] {{grain.subject}} {{grain.content | truncate(60)}}"
      "{{#grain.confidence}} ({{grain.confidence | percent}}){{/grain.confidence}}\n{{/each}}");
  if (!tpl) {
    state.SkipWithError("template did not parse");
    // Without this return the code below would dereference a failed parse.
    return;
  }
  kelno::cal::TemplateContext ctx;
  ctx.count = grains.size();
  for (auto _ : state) {
    auto out = kelno::cal::render_with_limit(*tpl, grains, ctx, kelno::cal::kDefaultRenderLimit);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderTemplate50);

}  // namespace
