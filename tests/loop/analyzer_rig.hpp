#pragma once
// One analyzer call over the fake memory view with the parameters resolved
// from overrides by the analyzer's own manifest, so a test runs with the
// declared defaults unless it overrides them; and readers of the drafts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_value.hpp"
#include "loop/analyzer/analyzer.hpp"
#include "loop/fake_substrate.hpp"

namespace kelno::loop::testing {

struct AnalyzerRig : CtxParts {
  LoopResult<std::vector<RecDraft>> run(const Analyzer& analyzer, const core::Json& overrides = core::Json::object()) {
    auto resolved = analyzer.manifest().resolve_params(overrides);
    if (!resolved) return std::unexpected(resolved.error());
    params = std::move(*resolved);
    return analyzer.analyze(ctx());
  }

  // The drafts of a call that must succeed; an error fails the test.
  std::vector<RecDraft> drafts(const Analyzer& analyzer, const core::Json& overrides = core::Json::object()) {
    auto r = run(analyzer, overrides);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? std::move(*r) : std::vector<RecDraft>{};
  }

  void fail(std::string read, std::string ns = "*") { substrate.failing.insert({std::move(read), std::move(ns)}); }
};

// `grain` with the fields last-but-one and the creation time optional, the
// order these tests read best in.
inline GrainRecord record(std::string type, std::string hash, std::string ns, core::Json fields,
                          std::int64_t created_at_ms = 0) {
  return grain(std::move(hash), std::move(type), std::move(ns), created_at_ms, std::move(fields));
}

// A 64-character address that sorts by `prefix`.
inline std::string address(std::string_view prefix) {
  std::string out(prefix);
  out.resize(64, '0');
  return out;
}

// The grain reads made so far, each as "{type} {namespace or -}".
inline std::vector<std::string> grain_reads(const FakeSubstrate& substrate) {
  std::vector<std::string> out;
  for (const auto& call : substrate.calls) out.push_back(call.grain_type + " " + call.ns.value_or("-"));
  return out;
}

inline std::vector<std::string> targets(const std::vector<RecDraft>& drafts) {
  std::vector<std::string> out;
  for (const auto& d : drafts) out.push_back(d.target);
  return out;
}

inline const core::Json& data_of(const RecDraft& draft) {
  static const core::Json none;
  const auto* data = std::get_if<DataProposal>(&draft.proposal);
  return data != nullptr ? data->data : none;
}

inline std::string cal_text(const RecDraft& draft) {
  const auto* cal = std::get_if<CalProposal>(&draft.proposal);
  return cal != nullptr ? cal->cal : std::string("<not cal>");
}

}  // namespace kelno::loop::testing
