// Metric snapshots, checkpoints, cost reads and outcome results.
#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "loop/records/metric_snapshot.hpp"
#include "loop/records/outcome.hpp"
#include "loop_json.hpp"

namespace kelno::loop {
namespace {

using testing::capture;
using testing::read_error;
using testing::reread;

// The smallest object that reads: these seven keys have no default. Tests replace or add single
// keys to reach the other cases.
constexpr std::string_view kSeven =
    R"({"baseline":3,"metric":"failures","n":4,"query":"RECALL x","review_after_ms":86400000,"unit":"count",)"
    R"("window":"30d"})";

// Gives the rewritten text, or the error's text when reading fails, so one string comparison
// serves both.
std::string metric_round_trip(std::string_view text) {
  return reread(text, MetricSnapshot::from_json, [](const MetricSnapshot& m) { return m.to_json(); });
}

TEST(MetricSnapshotTest, SevenRequiredKeysReadAndWriteBackAlone) {
  EXPECT_EQ(metric_round_trip(kSeven),
            R"({"baseline":3.0,"metric":"failures","n":4,"query":"RECALL x","review_after_ms":86400000,)"
            R"("unit":"count","window":"30d"})");
  // Absent options stay empty and higher_is_better falls back to false, so by default a lower
  // value is the better one.
  auto m = MetricSnapshot::from_json(capture(kSeven)).value();
  EXPECT_FALSE(m.subject || m.ns || m.relation);
  EXPECT_FALSE(m.higher_is_better);
  // Everything optional present, subject as null.
  EXPECT_EQ(metric_round_trip(R"({"baseline":1.5,"metric":"m","n":0,"query":"q","review_after_ms":1,"unit":"u",)"
                              R"("window":"7d","subject":null,"namespace":"ns","relation":"r","horizons_ms":[5,1],)"
                              R"("checkpoints":[{"after_ms":7},{"after_grains":2}],"higher_is_better":true})"),
            R"({"baseline":1.5,"checkpoints":[7,{"after_grains":2}],"higher_is_better":true,"horizons_ms":[5,1],)"
            R"("metric":"m","n":0,"namespace":"ns","query":"q","relation":"r","review_after_ms":1,"unit":"u",)"
            R"("window":"7d"})");
  // higher_is_better false is not written; positional forms of 10 to 13 elements.
  EXPECT_EQ(metric_round_trip(R"(["m",1,"u",2,"w",null,null,null,"q",3])"),
            R"({"baseline":1.0,"metric":"m","n":2,"query":"q","review_after_ms":3,"unit":"u","window":"w"})");
  // The three trailing members have defaults, so ten elements and thirteen read alike. The nulls
  // in the middle cannot be dropped: they hold the places of subject, namespace and relation ahead
  // of the required query and review_after_ms.
  EXPECT_EQ(metric_round_trip(R"(["m",1,"u",2,"w",null,null,null,"q",3,[],[],false])"),
            R"({"baseline":1.0,"metric":"m","n":2,"query":"q","review_after_ms":3,"unit":"u","window":"w"})");
}

TEST(MetricSnapshotTest, Refusals) {
  // Starts from the valid kSeven and sets a single key, so a refusal can only come from that key.
  // The value is given as JSON text, which keeps "86400000.0" a floating-point number.
  const auto with = [](std::string_view key, std::string_view value) {
    auto j = core::parse_ordered_json(kSeven).value();
    j[std::string(key)] = core::parse_ordered_json(value).value();
    return core::write_sorted(j);
  };
  // Owning strings, because with() returns temporaries that a view would outlive.
  struct Case {
    std::string text, error;
  };
  // Integers are not taken from floats, even whole ones, and null is refused for horizons_ms
  // although subject accepts it. Nine elements stop at the missing tenth, review_after_ms, and the
  // message reports the 9 present; a fourteenth is refused as surplus.
  const Case cases[] = {
      {with("n", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("review_after_ms", "86400000.0"), "invalid type: floating point `86400000.0`, expected i64"},
      {with("horizons_ms", "null"), "invalid type: null, expected a sequence"},
      {with("checkpoints", R"(["1"])"),
       R"(checkpoint: expected milliseconds or {"after_ms"|"after_runs"|"after_grains": n})"},
      {R"(["m",1,"u",2,"w",null,null,null,"q"])", "invalid length 9, expected struct MetricSnapshot with 13 elements"},
      {R"(["m",1,"u",2,"w",null,null,null,"q",3,[],[],false,1])", "invalid length 14, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct MetricSnapshot"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text, MetricSnapshot::from_json), c.error) << c.text;
}

// Shows the precedence by adding one source at a time to the same metric: review_after_ms alone,
// then horizons_ms in its place, then checkpoints in place of both.
TEST(MetricSnapshotTest, Schedule) {
  auto m = MetricSnapshot::from_json(capture(kSeven)).value();
  EXPECT_EQ(m.schedule(), (std::vector{Checkpoint::after_ms(86400000)}));
  // Horizons are sorted and repeats removed, so three entries give two; the review_after_ms
  // checkpoint is not added to them.
  m.horizons_ms = {604800000, 86400000, 86400000};
  EXPECT_EQ(m.schedule(), (std::vector{Checkpoint::after_ms(86400000), Checkpoint::after_ms(604800000)}));
  // Once checkpoints are present the horizons no longer count: 604800000 is gone from the result.
  // The four entries shrink to three and are ordered milliseconds, runs, grains.
  m.checkpoints = {Checkpoint::after_runs(5), Checkpoint::after_ms(3600000), Checkpoint::after_ms(3600000),
                   Checkpoint::after_grains(1)};
  EXPECT_EQ(m.schedule(),
            (std::vector{Checkpoint::after_ms(3600000), Checkpoint::after_runs(5), Checkpoint::after_grains(1)}));
}

TEST(CheckpointTest, ReadsEveryFormAndRefusesWithItsOwnTexts) {
  struct Case {
    std::string_view text, outcome;  // the written form, or the error
  };
  constexpr std::string_view kExpected =
      R"(checkpoint: expected milliseconds or {"after_ms"|"after_runs"|"after_grains": n})";
  // Milliseconds reach up to 2^63 - 1, runs and grains up to 2^32 - 1, and one more is out of
  // range. An after_ms object is written back as a bare number, so two input forms share one
  // output. An object must have exactly one key, and its value is checked before its unit: "days"
  // with a string complains about the integer, with 3 about the unit.
  const Case cases[] = {
      {"0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {R"({"after_ms":86400000})", "86400000"},
      {R"({"after_runs":4294967295})", R"({"after_runs":4294967295})"},
      {R"({"after_grains":3})", R"({"after_grains":3})"},
      {"-5", "checkpoint: a bare number is non-negative milliseconds"},
      {"1.5", "checkpoint: a bare number is non-negative milliseconds"},
      {"9223372036854775808", "checkpoint: a bare number is non-negative milliseconds"},
      {R"("86400000")", kExpected},
      {"null", kExpected},
      {"[1]", kExpected},
      {"{}", kExpected},
      {R"({"after_ms":1,"after_runs":2})", kExpected},
      {R"({"after_runs":4294967296})", "checkpoint: after_runs out of range"},
      {R"({"after_grains":4294967296})", "checkpoint: after_grains out of range"},
      {R"({"after_ms":9223372036854775808})", "checkpoint: after_ms out of range"},
      {R"({"after_runs":-1})", "checkpoint: after_runs takes a non-negative integer"},
      {R"({"after_runs":2.0})", "checkpoint: after_runs takes a non-negative integer"},
      {R"({"after_ms":"1"})", "checkpoint: after_ms takes a non-negative integer"},
      {R"({"days":3})", R"(checkpoint: unknown unit "days" (expected after_ms, after_runs or after_grains))"},
      {R"({"days":"3"})", "checkpoint: days takes a non-negative integer"},
  };
  // Accepted and refused forms share the table because reread returns either the written form or
  // the error text.
  for (const auto& c : cases)
    EXPECT_EQ(reread(c.text, Checkpoint::from_json, [](const Checkpoint& p) { return p.to_json(); }), c.outcome)
        << c.text;
  // Pins the length of the literal used in the rows above, so a change to the message has to
  // change this number as well.
  EXPECT_EQ(kExpected.size(), 80u);
}

TEST(CheckpointTest, OrdersByKindThenAmount) {
  // Amounts are compared only within a kind: 9999999 ms still sorts before 0 runs, and 9 runs
  // before 1 grain. This is the order that schedule() returns.
  EXPECT_LT(Checkpoint::after_ms(9999999), Checkpoint::after_runs(0));
  EXPECT_LT(Checkpoint::after_runs(9), Checkpoint::after_grains(1));
  EXPECT_LT(Checkpoint::after_runs(1), Checkpoint::after_runs(2));
}

std::string outcome_round_trip(std::string_view text) {
  return reread(text, OutcomeResult::from_json, [](const OutcomeResult& o) { return o.to_json(); });
}

TEST(OutcomeTest, WritesByItsPresenceRules) {
  // Only the six required members are given. horizon_ms is written even at its default of 0,
  // whereas the other optional members are left out.
  EXPECT_EQ(outcome_round_trip(
                R"({"rec_hash":"h","metric":"m","baseline":2,"current":1,"verdict":"held","measured_at_ms":9})"),
            R"({"baseline":2.0,"current":1.0,"horizon_ms":0,"measured_at_ms":9,"metric":"m","rec_hash":"h",)"
            R"("verdict":"held"})");
  // With each optional member present nothing is dropped, and whole numbers in float members come
  // back as 2.0 or 1.0, also inside cost.
  EXPECT_EQ(outcome_round_trip(R"({"rec_hash":"h","metric":"m","baseline":2,"current":1,"verdict":"held_costlier",)"
                               R"("baseline_kind":"snapshot","baseline_run_id":"r0","best_before":0.5,)"
                               R"("tolerance":0.1,"current_run_id":"r1","horizon_ms":86400000,)"
                               R"("checkpoint":{"after_runs":3},"measured_at_ms":9,)"
                               R"("cost":{"field":"usd","max_increase_ratio":0.2,"status":"breached",)"
                               R"("baseline":1,"current":2}})"),
            R"({"baseline":2.0,"baseline_kind":"snapshot","baseline_run_id":"r0","best_before":0.5,)"
            R"("checkpoint":{"after_runs":3},"cost":{"baseline":1.0,"current":2.0,"field":"usd",)"
            R"("max_increase_ratio":0.2,"status":"breached"},"current":1.0,"current_run_id":"r1",)"
            R"("horizon_ms":86400000,"measured_at_ms":9,"metric":"m","rec_hash":"h","tolerance":0.1,)"
            R"("verdict":"held_costlier"})");
  // tolerance 0 and checkpoint null are left out; a positional form needs all 14 elements
  EXPECT_EQ(outcome_round_trip(R"(["h","m",1,1,"held","",null,null,0,null,null,5,null,9])"),
            R"({"baseline":1.0,"current":1.0,"horizon_ms":5,"measured_at_ms":9,"metric":"m","rec_hash":"h",)"
            R"("verdict":"held"})");
}

TEST(OutcomeTest, DeclarationOrderWriter) {
  auto o = OutcomeResult::from_json(
               capture(R"({"rec_hash":"h","metric":"m","baseline":2,"current":1,"verdict":"held","tolerance":0.5,)"
                       R"("cost":{"field":"usd","max_increase_ratio":0.2,"status":"not_measurable"},)"
                       R"("checkpoint":7,"measured_at_ms":9})"))
               .value();
  // The order is that of the positional form, so tolerance and cost come before horizon_ms and
  // measured_at_ms is last. The presence rules match the sorted writer: the unset run ids and
  // best_before are left out, and so are the two amounts inside cost.
  EXPECT_EQ(core::write_ordered(o.to_ordered_json()),
            R"({"rec_hash":"h","metric":"m","baseline":2.0,"current":1.0,"verdict":"held","tolerance":0.5,)"
            R"("cost":{"field":"usd","max_increase_ratio":0.2,"status":"not_measurable"},"horizon_ms":0,)"
            R"("checkpoint":7,"measured_at_ms":9})");
}

TEST(OutcomeTest, Refusals) {
  struct Case {
    std::string_view text, error;
  };
  // The positional row supplies five elements yet reports length 6, because the defaulted sixth
  // counts as passed before the seventh fails. A cost without its status makes the whole outcome
  // fail.
  const Case cases[] = {
      {R"({"rec_hash":"h","metric":"m","baseline":2,"current":1,"verdict":"held"})", "missing field `measured_at_ms`"},
      // baseline_kind has a default; baseline_run_id, the seventh, does not
      {R"(["h","m",1,1,"held"])", "invalid length 6, expected struct OutcomeResult with 14 elements"},
      {R"({"rec_hash":"h","metric":"m","baseline":2,"current":1,"verdict":"held","measured_at_ms":9,)"
       R"("cost":{"field":"usd","max_increase_ratio":1}})",
       "missing field `status`"},
      {R"({"rec_hash":"h","metric":"m","baseline":2,"current":1,"verdict":"held","measured_at_ms":9,"tolerance":null})",
       "read"},  // a null float is NaN, not an error
  };
  // The last row expects "read", the text that read_error returns when nothing was refused.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text, OutcomeResult::from_json), c.error) << c.text;

  // A cost also reads on its own, and without the two amounts they are not written as null.
  EXPECT_EQ(reread(R"({"field":"usd","max_increase_ratio":1,"status":"within"})", CostRead::from_json,
                   [](const CostRead& c) { return c.to_json(); }),
            R"({"field":"usd","max_increase_ratio":1.0,"status":"within"})");
}

TEST(OutcomeTest, OutcomeMap) {
  const std::string one = R"({"rec_hash":"h","metric":"m","baseline":2,"current":1,"verdict":"held","measured_at_ms":9})";
  // Equal outcomes under one key are both kept, and a key with an empty list still counts, so the
  // map has two keys and "b" two entries.
  auto map = outcome_map_from_json(capture(R"({"b":[)" + one + "," + one + R"(],"a":[]})"));
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("b").size(), 2u);
  // A lone outcome is not wrapped into a list; each value must be a sequence.
  EXPECT_EQ(read_error(R"({"b":)" + one + "}", outcome_map_from_json), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_error("[]", outcome_map_from_json), "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace kelno::loop
