// Replay requests, their resolution, step texts and the prefix view.
#include <gtest/gtest.h>

#include "leg_substrate.hpp"
#include "loop/replay/prefix_view.hpp"
#include "loop/replay/replay_request.hpp"

namespace kelno::loop {
namespace {

using testing::addr;
using testing::grain;

// A fixed clock for resolve, so relative bounds come out exact: a 90d window must give since_ms
// equal to kNow minus 7'776'000'000, and until_ms is kNow itself.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Folds both stages, parsing and resolving, into one string: the text of the stage that failed, or
// "ok". The early return has to come first, because a failed parse leaves no request to move into
// resolve.
std::string request_error_of(std::string_view text) {
  auto request = ReplayRequest::from_json(text);
  if (!request) return request.error().to_string();
  auto resolved = std::move(*request).resolve(kNow);
  return resolved ? "ok" : resolved.error().to_string();
}

TEST(ReplayStep, ParsesPerPassAndStrides) {
  struct Case {
    std::string text;
    // The field holds three outcomes: nullopt means the text must be refused, 0 means per pass,
    // and a positive value is the stride in milliseconds.
    std::optional<std::int64_t> stride;  // 0: per pass
  };
  // A bare number counts as milliseconds, and 12h is 12 × 3'600'000 = 43'200'000. Blanks around
  // the text are dropped but a blank inside refuses it. The per-pass spelling ignores case, while
  // a unit does not: 1d parses and 1D is refused.
  const std::vector<Case> cases = {
      {"per-pass", 0}, {"PER_PASS", 0},      {"Per-Pass", 0},         {" 12h ", 43'200'000},
      {"500", 500},    {"7ms", 7},           {"90d", 7'776'000'000},  {"007s", 7000},
      {"30m", 1'800'000}, {"perpass", std::nullopt}, {"0d", std::nullopt}, {"-1d", std::nullopt},
      {"+5d", std::nullopt}, {"1.5d", std::nullopt}, {"1D", std::nullopt}, {"1 d", std::nullopt},
      {"d", std::nullopt},  {"", std::nullopt},  {"1w", std::nullopt},     {"5min", std::nullopt},
      {"200000000000d", std::nullopt},        // past i64 milliseconds: no step, never wrapped
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto step = ReplayStep::parse(c.text);
    // This tests for an absent value, not for zero. A per-pass case holds 0, so it takes the other
    // branch, where stride_ms() must also give 0.
    if (!c.stride) {
      EXPECT_FALSE(step) << c.text;
    } else {
      ASSERT_TRUE(step) << c.text;
      EXPECT_EQ(step->stride_ms(), *c.stride) << c.text;
    }
  }
  // Labels are normalised, whatever spelling was parsed: per pass is written with an underscore,
  // and a duration is written in milliseconds, so 30m becomes 1800000ms.
  EXPECT_EQ(ReplayStep::per_pass().label(), "per_pass");
  EXPECT_EQ(ReplayStep::parse("30m")->label(), "stride:1800000ms");
  EXPECT_EQ(ReplayStep::parse("1d")->label(), "stride:86400000ms");
}

TEST(ReplayRequest, EmptyRequestIsPerPassFromTheFirstPass) {
  auto request = ReplayRequest::from_json("{}");
  ASSERT_TRUE(request);
  auto resolved = std::move(*request).resolve(kNow);
  ASSERT_TRUE(resolved);
  const auto& [candidate, options] = *resolved;
  EXPECT_EQ(candidate, ReplayCandidate{});
  EXPECT_EQ(options.since_ms, std::nullopt);
  EXPECT_TRUE(options.step.is_per_pass());
  EXPECT_EQ(options.until_ms, kNow);
}

TEST(ReplayRequest, ReadsEveryKeyAndThePositionalForm) {
  auto request = ReplayRequest::from_json(
      R"({"config":{"loop.staleness/1":{"enabled":false}},"policy":{"min_evidence":2},"window":"90d",)"
      R"("step":"1d","namespaces":["a","b"]})");
  ASSERT_TRUE(request) << request.error().to_string();
  auto resolved = std::move(*request).resolve(kNow);
  ASSERT_TRUE(resolved);
  const auto& [candidate, options] = *resolved;
  EXPECT_EQ(candidate.config.at("loop.staleness/1").enabled, false);
  ASSERT_TRUE(candidate.policy);
  EXPECT_EQ(candidate.policy->min_evidence, 2u);
  // 90 days × 86'400'000 ms is 7'776'000'000, counted back from the clock given to resolve.
  EXPECT_EQ(options.since_ms, kNow - 7'776'000'000);
  EXPECT_EQ(options.step.stride_ms(), 86'400'000);
  EXPECT_EQ(options.namespaces, (std::vector<std::string>{"a", "b"}));

  // The array form takes its values in field order: config, policy, window, since_ms, step. Here 5
  // is fourth and lands in since_ms; the sixth value, namespaces, may be left off.
  auto positional = ReplayRequest::from_json(R"([{}, null, null, 5, "per_pass"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->since_ms, 5);
  // A null policy reads as no policy at all, not as one filled with defaults.
  EXPECT_FALSE(positional->policy);
}

TEST(ReplayRequest, RefusalsCarryTheirTexts) {
  const std::string p = "LOP-E011 invalid proposal: ";
  struct Case {
    std::string text;
    std::string want;
  };
  // A null field counts as absent, so a null window beside since_ms 0 is no conflict, while 0
  // itself counts as given. In these parse errors the column is the length of the text:
  // {"windows":"1d"} has 16 characters and reports column 16, not the place of the bad name.
  const std::vector<Case> cases = {
      {R"({"window":"7d","since_ms":0})", p + "replay: give a window or a since, not both"},
      {R"({"window":null,"since_ms":0})", "ok"},
      {R"({"policy":null,"config":null,"step":null,"namespaces":null})", "ok"},
      {R"({"window":"per-pass"})", p + "replay: window \"per-pass\" is not a duration like 90d, 12h or 30m"},
      {R"({"window":" 1 d"})", p + "replay: window \" 1 d\" is not a duration like 90d, 12h or 30m"},
      {R"({"window":"a\"b"})", p + "replay: window \"a\\\"b\" is not a duration like 90d, 12h or 30m"},
      {R"({"step":"1w"})", p + "replay: step \"1w\" is not per-pass or a duration like 1d"},
      {R"({"windows":"1d"})",
       p + "replay request: unknown field `windows`, expected one of `config`, `policy`, `window`, `since_ms`, "
           "`step`, `namespaces` at line 1 column 16"},
      {R"({"step":"1d","step":"2d"})", p + "replay request: duplicate field `step` at line 1 column 25"},
      {R"([1])", p + "replay request: invalid type: integer `1`, expected a map at line 1 column 3"},
      {R"("x")", p + "replay request: invalid type: string \"x\", expected struct ReplayRequest at line 1 column 3"},
      {R"({"since_ms":"5"})", p + "replay request: invalid type: string \"5\", expected i64 at line 1 column 16"},
      {"{", p + "replay request: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_error_of(c.text), c.want) << c.text;
}

TEST(PrefixView, HidesGrainsCreatedAfterTheCut) {
  testing::LegSubstrate inner;
  inner.add(grain(addr("1"), "fact", "ns", 100, {}));
  inner.add(grain(addr("2"), "fact", "ns", 101, {}));
  // The inner memory has a report to give, so the empty rehearsal answer below has to come from
  // the view.
  inner.replay_report = core::Json{{"totals", {{"runs", 3}}}};
  // The cut is inclusive: the grain created at 100 stays visible and the one at 101 is hidden.
  const PrefixView view(inner, 100);

  auto facts = view.grains_of_type("fact", std::nullopt, GrainQuery{});
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->size(), 1u);
  EXPECT_EQ((*facts)[0].hash, addr("1"));
  // The outer value says whether the read worked, the inner one whether a grain was found. A
  // hidden grain is therefore an empty result and not an error.
  EXPECT_TRUE(view.grain(addr("1")).value().has_value());
  EXPECT_FALSE(view.grain(addr("2")).value().has_value());

  // Rehearsal never runs under a view, even where the memory has runs.
  EXPECT_FALSE(view.plan_replay(addr("1"), core::Json::object()).value().has_value());
  EXPECT_EQ(inner.plan_replays, 0);

  // The view reads the inner memory at call time, so a change made after its construction shows
  // through. The same address was readable a few lines earlier.
  inner.unreadable.insert(addr("1"));
  EXPECT_FALSE(view.grain(addr("1")));  // the inner error passes through
}

}  // namespace
}  // namespace kelno::loop
