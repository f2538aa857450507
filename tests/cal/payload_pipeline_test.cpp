/*
 * Exercises the stages that run over a grain list after a query: sorting, cutting, projecting,
 * extracting, grouping and aggregating. Most tests build a few grains, pass them with a list of
 * stages to apply_pipeline, and inspect the payload kind that comes out, since a stage such as
 * COUNT replaces the grain list with another kind. Stages run in the order given, so a later one
 * sees what an earlier one left, and several tests depend on that. Stages that do not apply add a
 * warning and leave the payload alone. Field validation, key building and direct calls to the
 * aggregation functions are tested apart from the pipeline.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cal/payload/aggregate.hpp"
#include "cal/payload/pipeline.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal::shaping {
namespace {

// Grains built without an explicit hash all share the same one, so tests tell them apart by their
// fields.
CalGrainResult pipeline_grain(core::Json fields, std::string hash = std::string(64, 'b')) {
  CalGrainResult g;
  g.hash = std::move(hash);
  g.grain_type = "fact";
  g.score = 1.0;
  g.fields = std::move(fields);
  return g;
}

// Wraps a stage node and leaves the second member of PipelineStage unset.
PipelineStage st(PipelineStage::Node node) { return PipelineStage{std::move(node), std::nullopt}; }

// A total different from the list length can be passed in, which lets a test see whether a stage
// keeps the statement's total or replaces it.
PipelineOutcome run_pipeline(std::vector<CalGrainResult> grains, std::vector<PipelineStage> stages,
                    std::vector<std::string>& warnings, std::optional<std::uint64_t> total = std::nullopt,
                    std::uint64_t max_limit = 1000) {
  // The size has to be read before the next line moves the grains away.
  if (!total) total = grains.size();
  return apply_pipeline(payload::Grains{std::move(grains), total}, stages, warnings, max_limit);
}

// Values come back as JSON text, so the number 1 gives 1 and the string "1" would keep its quotes.
// A missing field gives a dash. std::get throws if the payload is not a grain list.
std::vector<std::string> field_texts(const CalResultPayload& p, const char* member) {
  std::vector<std::string> out;
  for (const auto& g : std::get<payload::Grains>(p).grains) {
    auto it = g.fields.find(member);
    out.push_back(it == g.fields.end() ? "-" : core::write_sorted(*it));
  }
  return out;
}

TEST(PipelineStages, OrderByValueOrder) {
  std::vector<CalGrainResult> gs = {pipeline_grain({{"v", 10}, {"i", 0}}), pipeline_grain({{"i", 1}}), pipeline_grain({{"v", "9"}, {"i", 2}}),
                                    pipeline_grain({{"v", 9}, {"i", 3}}), pipeline_grain({{"v", "10"}, {"i", 4}}),
                                    pipeline_grain({{"v", 9.0}, {"i", 5}})};
  std::vector<std::string> w;
  // Ascending order puts the grain without v first, then strings compared as text, so "10" comes
  // before "9", then numbers by value: 9, 9.0, 10. By their i that is 1, 4, 2, 3, 5, 0.
  auto asc = run_pipeline(gs, {st(stage::OrderBy{"v", false})}, w);
  EXPECT_EQ(field_texts(asc.payload, "i"), (std::vector<std::string>{"1", "4", "2", "3", "5", "0"}));
  auto desc = run_pipeline(gs, {st(stage::OrderBy{"v", true})}, w);
  // Reversed order; equal values (9 and 9.0) keep input order.
  EXPECT_EQ(field_texts(desc.payload, "i"), (std::vector<std::string>{"0", "3", "5", "2", "4", "1"}));
  EXPECT_TRUE(w.empty());
}

TEST(PipelineStages, CutsReportListLength) {
  std::vector<CalGrainResult> five;
  for (int i = 0; i < 5; ++i) five.push_back(pipeline_grain({{"i", i}, {"subject", i % 2 ? "x" : "y"}}));
  struct Case {
    std::vector<PipelineStage> stages;
    std::size_t len;
  };
  // The cap is 3 in these runs, so LIMIT 5000 returns 3 grains. An offset past the end gives an
  // empty list, not an error. SELECT and HASHES keep all five grains.
  const std::vector<Case> cases = {
      {{st(stage::Limit{2})}, 2},   {{st(stage::Limit{5000})}, 3}, {{st(stage::Offset{9})}, 0},
      {{st(stage::Offset{1})}, 4},  {{st(stage::First{})}, 1},     {{st(stage::Select{{"i"}})}, 5},
      {{st(stage::Hashes{})}, 5},
  };
  for (const auto& c : cases) {
    std::vector<std::string> w;
    // The passed total of 99 must not survive any of these stages; afterwards the total equals the
    // length of the list.
    auto out = run_pipeline(five, c.stages, w, 99, /*max_limit=*/3);
    const auto& g = std::get<payload::Grains>(out.payload);
    EXPECT_EQ(g.grains.size(), c.len) << pipeline_stage_name(c.stages[0]);
    EXPECT_EQ(g.total_available, c.len);
  }
  std::vector<std::string> w;
  // FIRST on an empty list gives an empty list with a total of 0.
  auto first_of_none = run_pipeline({}, {st(stage::First{})}, w);
  EXPECT_EQ(std::get<payload::Grains>(first_of_none.payload).total_available, 0u);
  // GROUP BY alone keeps the statement's total.
  auto grouped = run_pipeline(five, {st(stage::GroupBy{{"subject"}})}, w, 99);
  EXPECT_EQ(std::get<payload::Grains>(grouped.payload).total_available, 99u);
  EXPECT_EQ(grouped.group_fields, (std::vector<std::string>{"subject"}));
}

TEST(PipelineStages, SelectProjectAndExtraction) {
  std::vector<CalGrainResult> gs = {pipeline_grain({{"subject", "a"}, {"a.b", 1}, {"object", 1}}), pipeline_grain({{"object", "o"}}),
                                    pipeline_grain({{"subject", "a"}})};
  std::vector<std::string> w;
  // "a.b" matches a field whose literal name contains the dot. A requested field that a grain
  // lacks is left out instead of set to null, and a grain with none of them stays in the list with
  // empty fields.
  auto sel = run_pipeline(gs, {st(stage::Select{{"a.b", "missing"}})}, w);
  EXPECT_EQ(std::get<payload::Grains>(sel.payload).grains[0].fields, (core::Json{{"a.b", 1}}));
  EXPECT_EQ(std::get<payload::Grains>(sel.payload).grains[1].fields, core::Json::object());

  // Both fields are renamed to "who", so the later one wins and the value is 1 from object, not
  // "a" from subject.
  auto proj = run_pipeline(gs, {st(stage::Project{{ProjectField{"subject", "who"}, ProjectField{"object", "who"}}})}, w);
  EXPECT_EQ(std::get<payload::Grains>(proj.payload).grains[0].fields, (core::Json{{"who", 1}}));

  auto subjects = run_pipeline(gs, {st(stage::Subjects{})}, w);
  const auto& rows = std::get<payload::Grains>(subjects.payload).grains;
  ASSERT_EQ(rows.size(), 2u);  // duplicates kept, grains without a subject give no row
  // Extracted rows are new grains with no hash of their own, and the value sits under the name
  // "value".
  EXPECT_EQ(rows[0].grain_type, "extracted");
  EXPECT_EQ(rows[0].hash, "");
  EXPECT_TRUE(rows[0].is_deterministic);
  EXPECT_EQ(rows[1].fields, (core::Json{{"value", "a"}}));
}

TEST(PipelineStages, SkippedStagesWarnAndKeepPayload) {
  std::vector<std::string> w;
  // COUNT turns the list into a scalar, so the LIMIT after it has nothing to cut: the count stays
  // 1 and one warning is added.
  auto out = run_pipeline({pipeline_grain({{"x", 1}})}, {st(stage::Count{}), st(stage::Limit{3})}, w);
  EXPECT_EQ(std::get<payload::Count>(out.payload).count, 1u);
  ASSERT_EQ(w.size(), 1u);
  // The bytes are a UTF-8 dash. The space after it also ends the last hex escape, which would
  // otherwise take in any hex digits that follow.
  EXPECT_EQ(w[0],
            "CAL-W016: LIMIT 3 has no effect on a count result \xE2\x80\x94 a count is a scalar; stage it before | "
            "COUNT. The stage was skipped; the result is the same as without it.");

  struct Case {
    CalResultPayload payload;
    std::string label;
  };
  // Payload kinds without a grain list to cut, each with the word the warning uses for it.
  // Describe has no word of its own and is called non-grain.
  const std::vector<Case> cases = {{payload::History{}, "history"},
                                   {payload::Formatted{}, "formatted"},
                                   {payload::Assembled{}, "assembled"},
                                   {payload::Describe{}, "non-grain"}};
  for (const auto& c : cases) {
    std::vector<std::string> ws;
    auto r = apply_pipeline(c.payload, {st(stage::First{})}, ws, 1000);
    EXPECT_EQ(payload_tag(r.payload), payload_tag(c.payload));
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_NE(ws[0].find("FIRST has no effect on a " + c.label + " result"), std::string::npos) << ws[0];
  }
}

// Fields are checked against the grain type the query starts from. The accepted cases include a
// path below a known field, as in subject.deep.er, and a name with a namespace prefix, as in
// ns:custom.
TEST(PipelineFields, ValidationByRoot) {
  EXPECT_TRUE(validate_pipeline_fields({st(stage::OrderBy{"relation", false})}, GrainTypePlural::All));
  EXPECT_TRUE(validate_pipeline_fields({st(stage::OrderBy{"observer_id", false})}, GrainTypePlural::Observations));
  EXPECT_TRUE(validate_pipeline_fields({st(stage::Select{{"subject.deep.er"}})}, GrainTypePlural::Goals));
  EXPECT_TRUE(validate_pipeline_fields({st(stage::GroupBy{{"ns:custom"}})}, GrainTypePlural::Facts));
  // LIMIT names no field and passes, so the error comes from the second stage. The same field was
  // accepted above for observations. The type All is shown as an asterisk in the message.
  auto bad = validate_pipeline_fields({st(stage::Limit{1}), st(stage::OrderBy{"observer_id", false})},
                                      GrainTypePlural::All);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "CAL-E060: Field \"observer_id\" is not available on grain type \"*\"");
  // Aliases are not checked, the projected field is.
  EXPECT_TRUE(validate_pipeline_fields({st(stage::Project{{ProjectField{"subject", "zzz"}}})}, GrainTypePlural::Facts));
  EXPECT_FALSE(validate_pipeline_fields({st(stage::Project{{ProjectField{"zzz", "subject"}}})}, GrainTypePlural::Facts));
}

TEST(PipelineHelpers, KeysAndStageNames) {
  const auto g = pipeline_grain({{"a", "x"}, {"b", 2}, {"c", nullptr}});
  // Parts are joined with a middle dot. A null value is written as null, while a missing field
  // gives an empty part, which is why the key ends with the separator.
  EXPECT_EQ(group_key_of(g, {"a", "b", "c", "zz"}), "x \xC2\xB7 2 \xC2\xB7 null \xC2\xB7 ");
  // A string is its own key, without quotes; other values use their JSON text, where 1.0 keeps its
  // decimal part.
  EXPECT_EQ(value_dedup_key(core::Json("s")), "s");
  EXPECT_EQ(value_dedup_key(core::Json{{"k", 1.0}}), R"({"k":1.0})");
  EXPECT_EQ(pipeline_stage_name(st(stage::OrderBy{"c", true})), "ORDER BY c DESC");
  EXPECT_EQ(pipeline_stage_name(st(stage::GroupBy{{"a", "b"}})), "GROUP BY a, b");
  EXPECT_EQ(pipeline_stage_name(st(stage::Aggregate{AggregateFn::Avg, "cost"})), "AVG cost");
  EXPECT_EQ(pipeline_stage_name(st(stage::Limit{5000})), "LIMIT 5000");
}

// ---- grouping and aggregation ----

core::Json agg_value(std::vector<core::Json> values, AggregateFn fn, std::vector<std::string>* warnings = nullptr) {
  std::vector<CalGrainResult> gs;
  // A discarded JSON value stands for a grain that has no n field at all.
  for (auto& v : values) gs.push_back(v.is_discarded() ? pipeline_grain(core::Json::object()) : pipeline_grain({{"n", v}}));
  std::vector<std::string> w;
  // A caller that passes no list gets the local one, so its warnings are dropped.
  auto p = aggregate_by_fields(gs, fn, "n", std::nullopt, warnings ? *warnings : w);
  return std::get<payload::Aggregate>(p).value;
}

TEST(AggregateStage, NumberKinds) {
  const auto imax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<core::Json> values;
    AggregateFn fn;
    std::string expected;
  };
  // Integers stay integers, while one float makes the sum a float. The average is a float even for
  // 2 and 2. On a tie, Min keeps the first value seen, so 1 and 1.0 give whichever came first.
  // Twice the signed maximum is 2^64 - 2, which still fits an unsigned 64-bit integer; twice the
  // unsigned maximum does not, and becomes a float. With no values the sum is 0, but the average
  // and the minimum are null.
  const std::vector<Case> cases = {
      {{1, 2}, AggregateFn::Sum, "3"},
      {{1, 2.0}, AggregateFn::Sum, "3.0"},
      {{2, 2}, AggregateFn::Avg, "2.0"},
      {{1, 1.0}, AggregateFn::Min, "1"},
      {{1.0, 1}, AggregateFn::Min, "1.0"},
      {{imax, imax}, AggregateFn::Sum, "18446744073709551614"},
      {{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}, AggregateFn::Sum,
       "3.6893488147419103e+19"},
      {{}, AggregateFn::Sum, "0"},
      {{}, AggregateFn::Avg, "null"},
      {{}, AggregateFn::Min, "null"},
      {{3, -7, 5}, AggregateFn::Max, "5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::write_sorted(agg_value(c.values, c.fn)), c.expected) << core::write_sorted(core::Json(c.values));
  }
  const auto big = core::write_sorted(agg_value({imax, imax}, AggregateFn::Sum));
  // Checks the stored number kind as well, since the text alone does not state it.
  EXPECT_TRUE(agg_value({imax, imax}, AggregateFn::Sum).is_number_unsigned()) << big;
}

TEST(AggregateStage, TallyAndWarning) {
  // Only the 4 is counted. The string "12" is not converted and counts as skipped, while the
  // absent field and the null both count as missing: 1 + 1 + 2 makes the four grains.
  std::vector<CalGrainResult> gs = {pipeline_grain({{"n", "12"}}), pipeline_grain(core::Json::object()), pipeline_grain({{"n", nullptr}}),
                                    pipeline_grain({{"n", 4}})};
  std::vector<std::string> w;
  auto p = std::get<payload::Aggregate>(aggregate_by_fields(gs, AggregateFn::Sum, "n", std::nullopt, w));
  EXPECT_EQ(p.counted, 1u);
  EXPECT_EQ(p.skipped, 1u);
  EXPECT_EQ(p.missing, 2u);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("CAL-W020: SUM n left out 3 of 4 grains \xE2\x80\x94 1 carried a value that is not a number and 2 carried none", 0), 0u)
      << w[0];
  std::vector<std::string> none;
  // No grains means nothing was left out, so no warning is due.
  aggregate_by_fields({}, AggregateFn::Sum, "n", std::nullopt, none);
  EXPECT_TRUE(none.empty());
}

// Relies on each grain having a string id; at() throws for one that has none.
std::vector<std::string> order_of(const std::vector<CalGrainResult>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g.fields.at("id").get<std::string>());
  return out;
}

TEST(GroupBy, OrdersByKeyThenCreationTimeEmptyKeyLast) {
  // Groups are placed by their earliest created_at, and inside a group the older grain comes
  // first. In b, grain 4 at 100 therefore precedes grain 1 at 300, although it comes later in the
  // input.
  std::vector<CalGrainResult> gs = {
      pipeline_grain({{"id", "1"}, {"k", "b"}, {"created_at", 300}}), pipeline_grain({{"id", "2"}}),
      pipeline_grain({{"id", "3"}, {"k", "a"}, {"created_at", 500}}), pipeline_grain({{"id", "4"}, {"k", "b"}, {"created_at", 100}}),
      pipeline_grain({{"id", "5"}, {"k", "c"}, {"created_at", 100}})};
  std::vector<std::string> w;
  auto out = group_grains_by_field(gs, {"k"}, w);
  // b (first at 100) and c (100) tie: key order; a at 500; empty key last.
  EXPECT_EQ(order_of(out), (std::vector<std::string>{"4", "1", "5", "3", "2"}));
  EXPECT_TRUE(w.empty());

  // With two fields a missing part is just an empty part, not moved.
  auto two = group_grains_by_field(gs, {"k", "id"}, w);
  // Grain 2 still has its id as the second part, so its key is no longer empty and it comes first
  // here instead of last.
  EXPECT_EQ(order_of(two).front(), "2");
}

TEST(GroupBy, AbsentFieldWarnsAndCountsOneGroup) {
  std::vector<std::string> w;
  // Both grains get the empty key and so fall into one group of 2. The warning comes once,
  // although two stages run.
  auto out = run_pipeline({pipeline_grain({{"id", "1"}}), pipeline_grain({{"id", "2"}})}, {st(stage::GroupBy{{"nope"}}), st(stage::Count{})}, w);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("CAL-W018: none of the 2 grains carries \"nope\"", 0), 0u);
  const auto& counts = std::get<payload::GroupCounts>(out.payload);
  ASSERT_EQ(counts.groups.size(), 1u);
  EXPECT_EQ(counts.groups[0].fields, (core::Json{{"key", ""}, {"count", 2}}));
  EXPECT_EQ(counts.groups[0].grain_type, "group");
}

TEST(GroupBy, CountRowsAndLimitAfterCount) {
  std::vector<CalGrainResult> gs;
  for (const char* k : {"b", "a", "c", "a", "b", "a"}) gs.push_back(pipeline_grain({{"k", k}, {"t", "x"}}));
  std::vector<std::string> w;
  // The groups are a with 3, b with 2 and c with 1, and the largest comes first, although b leads
  // the input. LIMIT then cuts the rows to two, but the total still reports all 3 groups, unlike a
  // LIMIT on plain grains.
  auto out = run_pipeline(gs, {st(stage::GroupBy{{"k"}}), st(stage::Count{}), st(stage::Limit{2})}, w);
  const auto& counts = std::get<payload::GroupCounts>(out.payload);
  EXPECT_EQ(counts.field, "k");
  ASSERT_EQ(counts.groups.size(), 2u);
  EXPECT_EQ(counts.groups[0].fields["key"], "a");
  EXPECT_EQ(counts.groups[1].fields["key"], "b");
  EXPECT_EQ(counts.total_available, 3u);
  EXPECT_TRUE(w.empty());

  auto multi = run_pipeline(gs, {st(stage::GroupBy{{"k", "t"}}), st(stage::Count{})}, w);
  const auto& row = std::get<payload::GroupCounts>(multi.payload).groups[0];
  EXPECT_EQ(row.fields["key"], "a \xC2\xB7 x");
  // With several grouping fields the row also carries the separate parts as an array, so a reader
  // need not split the joined key.
  EXPECT_EQ(row.fields["keys"], (core::Json{"a", "x"}));

  // ORDER BY after GROUP BY splits runs: COUNT sees each run as a group.
  auto runs = run_pipeline({pipeline_grain({{"k", "a"}, {"o", 1}}), pipeline_grain({{"k", "b"}, {"o", 2}}), pipeline_grain({{"k", "a"}, {"o", 3}})},
                  {st(stage::GroupBy{{"k"}}), st(stage::OrderBy{"o", false}), st(stage::Count{})}, w);
  EXPECT_EQ(std::get<payload::GroupCounts>(runs.payload).groups.size(), 3u);
}

TEST(GroupBy, GroupedAggregateOrder) {
  std::vector<CalGrainResult> gs = {pipeline_grain({{"k", "a"}, {"n", 5}}), pipeline_grain({{"k", "b"}, {"n", 1}}),
                                    pipeline_grain({{"k", "c"}, {"n", "x"}}), pipeline_grain({{"k", "d"}, {"n", 9}})};
  std::vector<std::string> w;
  // Returns the group keys in output order for one function. Warnings from these runs collect in
  // the shared w and are not checked.
  auto keys = [&](AggregateFn fn) {
    std::vector<std::string> out;
    auto r = run_pipeline(gs, {st(stage::GroupBy{{"k"}}), st(stage::Aggregate{fn, "n"})}, w);
    for (const auto& g : std::get<payload::GroupAggregates>(r.payload).groups) out.push_back(g.fields["key"]);
    return out;
  };
  // Min lists the smallest value first: 1, 5, 9. Sum lists the largest first: 9, 5, 1. Group c
  // holds only the string "x", so it has no number to offer and comes last both times.
  EXPECT_EQ(keys(AggregateFn::Min), (std::vector<std::string>{"b", "a", "d", "c"}));
  EXPECT_EQ(keys(AggregateFn::Sum), (std::vector<std::string>{"d", "a", "b", "c"}));
  auto r = run_pipeline(gs, {st(stage::GroupBy{{"k"}}), st(stage::Aggregate{AggregateFn::Max, "n"})}, w);
  const auto& ga = std::get<payload::GroupAggregates>(r.payload);
  EXPECT_EQ(ga.path, "n");
  EXPECT_EQ(ga.field, "k");
  // The group without a number keeps its row with a null value instead of being dropped.
  EXPECT_TRUE(ga.groups.back().fields["value"].is_null());
}

}  // namespace
}  // namespace kelno::cal::shaping
