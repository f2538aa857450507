// The analyzer contract: parameter resolution, the context's readers and
// its namespace-limited grain reads.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop/analyzer/manifest.hpp"
#include "loop/fake_substrate.hpp"

namespace kelno::loop {
namespace {

using testing::CtxParts;

// Malformed text fails the test and shows the text, but EXPECT does not return, so the empty
// result must be swapped for a default value instead of being dereferenced.
core::Json json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : core::Json();
}

// One parameter of each kind. The declaration order differs from the sorted order of the output,
// and it decides which of two bad values is reported. The quotes inside the second choice make the
// error text escape them.
AnalyzerManifest every_kind() {
  AnalyzerManifest m;
  m.id = "loop.test/1";
  m.params = {
      BoolParam{"flag", "", true},
      IntParam{"min_count", "", 3, 1, 1000},
      FloatParam{"jaccard", "", 0.9, 0.5, 1.0},
      TextParam{"label", "", "", 32},
      ChoiceParam{"mode", "", "fast", {"fast", "slow \"x\""}},
      DurationParam{"ttl", "", 60},
  };
  return m;
}

// Folds both outcomes into one string, so a table row can expect either the resolved JSON or an
// error message. Sorted writing keeps the comparison independent of declaration order.
std::string resolved(const AnalyzerManifest& m, std::string_view overrides) {
  auto r = m.resolve_params(json(overrides));
  return r ? core::write_sorted(*r) : r.error().to_string();
}

TEST(ResolveParams, DefaultsForEveryKindAndNothingElse) {
  EXPECT_EQ(resolved(every_kind(), "{}"),
            R"({"flag":true,"jaccard":0.9,"label":"","min_count":3,"mode":"fast","ttl":60})");
  EXPECT_EQ(resolved(AnalyzerManifest{}, "{}"), "{}");
  // Infinity lies outside the declared range of 0 to 1, yet resolving succeeds: a default is not
  // refused the way an override is. JSON has no number for infinity, so the value comes out as
  // null.
  AnalyzerManifest odd;
  odd.params = {FloatParam{"x", "", std::numeric_limits<double>::infinity(), 0.0, 1.0}};
  auto r = odd.resolve_params(core::Json::object());
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["x"].is_null());
}

TEST(ResolveParams, OverridesAreKeptExactlyAsGiven) {
  // An integer for a float stays an integer; bounds are inclusive.
  EXPECT_EQ(resolved(every_kind(), R"({"jaccard":1,"min_count":1000,"ttl":0})"),
            R"({"flag":true,"jaccard":1,"label":"","min_count":1000,"mode":"fast","ttl":0})");
  // The lower bounds of both ranged parameters are accepted too, and the parameters not named keep
  // their defaults.
  EXPECT_EQ(resolved(every_kind(), R"({"min_count":1,"jaccard":0.5})"),
            R"({"flag":true,"jaccard":0.5,"label":"","min_count":1,"mode":"fast","ttl":60})");
}

TEST(ResolveParams, Refusals) {
  const std::string e = "LOP-E031 analyzer parameter invalid: ";
  // 32 characters of two UTF-8 bytes each, 64 bytes in all. The label limit is 32, so this text
  // passes just when the length is counted in characters.
  const std::string thirty_two_two_byte = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    std::string overrides;
    std::string expected;
  };
  // Each row expects one message even if several things are wrong. Of two unknown keys the one
  // that sorts first is named, here a_x although b_x is written first. 3.0 is no integer despite
  // its whole value, and 18446744073709551615 does not fit a signed 64-bit integer, so it is
  // refused by type and not by range. The refused label has 26 letters and 7 digits, one more than
  // allowed.
  const Case cases[] = {
      {R"({"b_x":1,"a_x":2})", e + "unknown parameter \"a_x\""},
      // An unknown key wins over a value that fails its check.
      {R"({"min_count":0,"zz":1})", e + "unknown parameter \"zz\""},
      {R"({"Min_Count":3})", e + "unknown parameter \"Min_Count\""},
      {R"({"q\"x":3})", e + "unknown parameter \"q\\\"x\""},
      {R"({"flag":1})", e + "flag: expected bool, got 1"},
      {R"({"min_count":0})", e + "min_count: 0 out of range [1, 1000]"},
      {R"({"min_count":3.0})", e + "min_count: expected integer, got 3.0"},
      {R"({"min_count":18446744073709551615})", e + "min_count: expected integer, got 18446744073709551615"},
      {R"({"min_count":"3"})", e + "min_count: expected integer, got \"3\""},
      {R"({"jaccard":2})", e + "jaccard: 2 out of range [0.5, 1]"},
      {R"({"jaccard":0.49})", e + "jaccard: 0.49 out of range [0.5, 1]"},
      {R"({"jaccard":"0.5"})", e + "jaccard: expected number, got \"0.5\""},
      {R"({"label":"abcdefghijklmnopqrstuvwxyz0123456"})", e + "label: length 33 exceeds max 32"},
      {R"({"label":null})", e + "label: expected string, got null"},
      {R"({"mode":"Fast"})", e + "mode: \"Fast\" not in [\"fast\", \"slow \\\"x\\\"\"]"},
      {R"({"mode":1})", e + "mode: expected string, got 1"},
      {R"({"ttl":-1})", e + "ttl: duration -1 must be non-negative"},
      {R"({"ttl":1.5})", e + "ttl: expected integer seconds, got 1.5"},
      // The first failing parameter in declaration order is the one reported.
      {R"({"ttl":-1,"flag":"no"})", e + "flag: expected bool, got \"no\""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(every_kind(), c.overrides), c.expected) << c.overrides;
  // A manifest that declares nothing refuses any key, again naming the one that sorts first.
  EXPECT_EQ(resolved(AnalyzerManifest{}, R"({"b":1,"a":1})"), e + "unknown parameter \"a\"");
  core::Json ok = core::Json::object();
  ok["label"] = thirty_two_two_byte;
  EXPECT_TRUE(every_kind().resolve_params(ok));
}

TEST(AnalyzeCtxReaders, FallBackOnMissingOrMistypedValues) {
  CtxParts parts;
  // The last number is 2^64 - 1. It must read as 0, the fallback, and not wrap round to -1.
  parts.params = json(R"({"f":2.5,"i":7,"one":1,"s":"x","neg":-4,"huge":18446744073709551615})");
  const AnalyzeCtx ctx = parts.ctx();
  EXPECT_EQ(ctx.param_i64("i"), 7);
  EXPECT_EQ(ctx.param_i64("neg"), -4);
  EXPECT_EQ(ctx.param_i64("f"), 0);
  EXPECT_EQ(ctx.param_i64("s"), 0);
  EXPECT_EQ(ctx.param_i64("missing"), 0);
  EXPECT_EQ(ctx.param_i64("huge"), 0);
  // An integer widens to a float, while the float 2.5 above is not cut down to an integer but
  // gives the fallback.
  EXPECT_EQ(ctx.param_f64("one"), 1.0);
  EXPECT_EQ(ctx.param_f64("f"), 2.5);
  EXPECT_EQ(ctx.param_f64("s"), 0.0);
  EXPECT_EQ(ctx.param_str("s"), "x");
  EXPECT_EQ(ctx.param_str("i"), "");
}

TEST(AnalyzeCtxReads, NamespaceLimitReadsEachInOrderAndFailsWhole) {
  CtxParts parts;
  // Namespace b is added first and holds the older grain, so getting a first shows that the result
  // follows the namespace list, not insertion or ascending age.
  parts.substrate.add(testing::grain(testing::hash_of('b'), "fact", "b", 1, core::Json::object()));
  parts.substrate.add(testing::grain(testing::hash_of('a'), "fact", "a", 2, core::Json::object()));
  parts.namespaces = {"a", "b"};
  auto both = parts.ctx().grains_of_type("fact", GrainQuery{});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].ns, "a");
  EXPECT_EQ((*both)[1].ns, "b");

  // The read of a still works; its grain must not come back as a partial result once b fails.
  parts.substrate.failing.insert({"fact", "b"});
  auto failed = parts.ctx().grains_of_type("fact", GrainQuery{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "LOP-E001 substrate call failed: read fact failed");

  // A fresh set of parts starts with an empty call log. With no namespaces listed there is a
  // single read without a namespace, not zero reads.
  CtxParts open;
  ASSERT_TRUE(open.ctx().grains_of_type("fact", GrainQuery{}));
  ASSERT_EQ(open.substrate.calls.size(), 1u);
  EXPECT_EQ(open.substrate.calls[0], (testing::FakeSubstrate::Call{"fact", std::nullopt}));
}

}  // namespace
}  // namespace kelno::loop
