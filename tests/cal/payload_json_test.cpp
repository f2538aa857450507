/*
 * Pins the JSON made from result payloads, in two forms: compact text written straight to a
 * string, and a JSON value. Text is compared exactly, so member order, omitted members and number
 * layout are all part of what is checked. The value form is compared through write_sorted or
 * against the parsed text, which ties the two forms together. The last tests cover the envelope
 * that adds warnings to a payload, and the helpers that count results or pull grains out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cal/payload/result_payload.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal::shaping {
namespace {

const std::string kHash(64, 'a');

// Optional members stay unset, so tests add them one at a time and see what each contributes.
CalGrainResult plain_grain(double score) {
  CalGrainResult g;
  g.hash = kHash;
  g.grain_type = "fact";
  g.score = score;
  g.fields = core::Json{{"subject", "alice"}, {"confidence", 0.9}};
  return g;
}

// append_grain_result adds to the end of a string it is given, so it starts from an empty one
// here.
std::string grain_text(const CalGrainResult& g) {
  std::string out;
  append_grain_result(out, g);
  return out;
}

// The text form has its own member order with type first, while write_sorted puts the value form
// in key order. The same payload therefore gives two different strings.
TEST(PayloadJson, BothFormsOfExists) {
  const CalResultPayload p = payload::Exists{false, kHash};
  EXPECT_EQ(to_compact_text(p), R"({"type":"exists","exists":false,"hash":")" + kHash + R"("})");
  EXPECT_EQ(core::write_sorted(to_json_value(p)), R"({"exists":false,"hash":")" + kHash + R"(","type":"exists"})");
}

// Whole numbers keep a trailing .0 so they still read as floats. Plain notation holds at 1e15 and
// turns to an exponent at 1e16; on the small side 0.00001 is still plain and 0.0000015 becomes
// 1.5e-6. JSON has no NaN or infinity, so both become null.
TEST(PayloadJson, FloatLayoutOfScores) {
  struct Case {
    double score;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},   {2.5, "2.5"},   {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.25, "0.25"},
      {0.001, "0.001"}, {0.00001, "0.00001"}, {0.0000015, "1.5e-6"}, {-0.0, "-0.0"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const std::string text = grain_text(plain_grain(c.score));
    // The comma that follows the score closes the match, so a longer number that merely begins
    // with the expected digits would not pass.
    EXPECT_NE(text.find(std::string(R"("score":)") + c.text + ","), std::string::npos) << text;
  }
  // The value form carries null for a non-finite score too.
  EXPECT_TRUE(grain_result_value(plain_grain(std::nan("")))["score"].is_null());
}

TEST(PayloadJson, GrainResultOptionalMembers) {
  CalGrainResult g = plain_grain(0.5);
  EXPECT_EQ(grain_text(g), R"({"hash":")" + kHash +
                               R"(","grain_type":"fact","score":0.5,"fields":{"confidence":0.9,"subject":"alice"}})");
  // An unset list is left out, but a list that is set and empty is written as [].
  g.contested_by = std::vector<std::string>{};
  EXPECT_NE(grain_text(g).find(R"(,"contested_by":[]})"), std::string::npos);
  // Members set here appear after fields in a fixed order, whatever order they were assigned in.
  // The breakdown is built with z first and is still written with a first.
  g.is_deterministic = true;
  g.explanation = "why";
  g.relative_time = "today";
  g.score_breakdown = core::Json{{"z", 1}, {"a", 2}};
  EXPECT_NE(grain_text(g).find(
                R"("fields":{"confidence":0.9,"subject":"alice"},"score_breakdown":{"a":2,"z":1},"explanation":"why",)"
                R"("relative_time":"today","is_deterministic":true,"contested_by":[]})"),
            std::string::npos);
}

// Some absent values are written as null, such as total_available, the grain of entity_at and
// budget_limit. Others drop out altogether, such as extracted_count and extraction_warnings.
// Readers of the JSON can tell the two apart, so moving a member from one rule to the other
// changes the output contract.
TEST(PayloadJson, OmissionAndNullRules) {
  struct Case {
    CalResultPayload payload;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({payload::Grains{{}, std::nullopt}, R"({"type":"grains","grains":[],"total_available":null})"});
  cases.push_back({payload::EntityAt{std::nullopt, "valid", 5, {}},
                   R"({"type":"entity_at","grain":null,"axis":"valid","at_ms":5})"});
  // The same payload kind twice: first with both optional parts empty, where neither is written,
  // then with both filled.
  cases.push_back({payload::Added{"h", "fact", std::nullopt, {}}, R"({"type":"added","hash":"h","grain_type":"fact"})"});
  cases.push_back({payload::Added{"h", "fact", 2, {"w"}},
                   R"({"type":"added","hash":"h","grain_type":"fact","extracted_count":2,"extraction_warnings":["w"]})"});
  cases.push_back({payload::Explain{CalQueryPlan{"recall", std::nullopt, "r", {}, "low", {}, {"LIMIT 5"}}},
                   R"({"type":"explain","plan":{"statement_type":"recall","grain_type":null,"query_routing":"r",)"
                   R"("index_usage":[],"estimated_cost":"low","filters":[],"pipeline":["LIMIT 5"]}})"});
  cases.push_back({payload::Assembled{{}, {}, 0, std::nullopt, false, std::nullopt},
                   R"({"type":"assembled","grains":[],"sources":[],"total_tokens":0,"budget_limit":null,)"
                   R"("progressive":false,"total_available":null})"});
  // The payload holds the source grain, but only the text, the format and the count are written.
  cases.push_back({payload::Formatted{"txt", "csv", 1, {plain_grain(1.0)}},
                   R"({"type":"formatted","text":"txt","format":"csv","grain_count":1})"});
  cases.push_back({payload::History{{CalVersionResult{"h", "o", -3, 1.0, std::nullopt}}},
                   R"({"type":"history","versions":[{"hash":"h","object":"o","created_at":-3,"confidence":1.0,)"
                   R"("superseded_by":null}]})"});
  // A change carries old and new, while an addition carries a single value, which is written even
  // when it is null.
  cases.push_back({payload::Diff{"a", "b", {diff::Changed{"x", 1, "y"}, diff::Added{"z", nullptr}}},
                   R"({"type":"diff","source_hash":"a","target_hash":"b","changes":[{"kind":"changed","field":"x",)"
                   R"("old":1,"new":"y"},{"kind":"added","field":"z","value":null}]})"});
  cases.push_back({payload::Aggregate{AggregateFn::Avg, "cost", 2.0, 2, 0, 1},
                   R"({"type":"aggregate","function":"avg","field":"cost","value":2.0,"counted":2,"skipped":0,"missing":1})"});
  for (const auto& c : cases) {
    // This comparison is the one that fixes member order; the parsed comparison below ignores it.
    EXPECT_EQ(to_compact_text(c.payload), c.text);
    // The two forms agree on content.
    EXPECT_EQ(to_json_value(c.payload), core::Json::parse(c.text)) << c.text;
  }
}

// A source remembers its grains internally, but only its label, token figures and grain count
// reach the JSON.
TEST(PayloadJson, AssembledHidesDroppedGrains) {
  SourceMeta source{"facts", 100, 40, 1, {plain_grain(1.0)}};
  const CalResultPayload p = payload::Assembled{{plain_grain(1.0)}, {source}, 40, 100, true, 1};
  const std::string text = to_compact_text(p);
  // The closing brace right after grain_count shows that no list of grains follows it.
  EXPECT_NE(text.find(R"("sources":[{"label":"facts","tokens_allocated":100,"tokens_used":40,"grain_count":1}])"),
            std::string::npos);
  EXPECT_EQ(core::write_sorted(source_meta_json({source})),
            R"([{"grain_count":1,"label":"facts","tokens_allocated":100,"tokens_used":40}])");
}

// Results sit in boxes, which lets a batch hold another batch. Each level writes its own type tag,
// so a reader can tell what is nested.
TEST(PayloadJson, NestedBatchKeepsTypes) {
  payload::Batch inner;
  inner.results.emplace("n", Box<CalResultPayloadBox>(CalResultPayloadBox{payload::Count{3}}));
  payload::Batch outer;
  outer.results.emplace("in", Box<CalResultPayloadBox>(CalResultPayloadBox{std::move(inner)}));
  const CalResultPayload p = std::move(outer);
  EXPECT_EQ(to_compact_text(p), R"({"type":"batch","results":{"in":{"type":"batch","results":{"n":{"type":"count","count":3}}}}})");
  EXPECT_EQ(core::write_sorted(to_json_value(payload::Batch{})), R"({"results":{},"type":"batch"})");
  // Only the direct entries count: the outer batch has one, whatever the count of 3 held deeper
  // down.
  EXPECT_EQ(result_count(p), 1u);
}

// The extra members are placed beside the payload's own, not around them, and are absent while
// empty or unset.
TEST(PayloadJson, EnvelopeAddsWarningsAndReportOnlyWhenPresent) {
  CalExecResult r;
  r.payload = payload::Count{2};
  EXPECT_EQ(core::write_sorted(r.payload_json()), R"({"count":2,"type":"count"})");
  r.warnings = {"CAL-W016: x"};
  r.anonymized = core::Json{{"masked", 1}};
  EXPECT_EQ(core::write_sorted(r.payload_json()),
            R"({"anonymized":{"masked":1},"count":2,"type":"count","warnings":["CAL-W016: x"]})");
}

TEST(PayloadJson, ResultCountAndExtraction) {
  // Here the count is the number the payload states, since a purge carries no list.
  EXPECT_EQ(result_count(payload::Purged{7}), 7u);
  // A grain that is present counts as one even when it is an empty object; without a grain the
  // result is zero.
  EXPECT_EQ(result_count(payload::EntityAt{core::Json::object(), "a", 0, {}}), 1u);
  EXPECT_EQ(result_count(payload::EntityAt{}), 0u);
  EXPECT_EQ(result_count(payload::Unsupported{}), 0u);
  EXPECT_EQ(result_count(payload::Remembered{}), 1u);
  EXPECT_EQ(result_count(payload::GroupCounts{"f", {plain_grain(0), plain_grain(0)}, 2}), 2u);
  // Group rows are stored as grains, so they can be extracted like ordinary ones. A bare count has
  // none to give.
  EXPECT_EQ(extract_grains(payload::GroupAggregates{"f", AggregateFn::Sum, "p", {plain_grain(0)}, 1}).size(), 1u);
  EXPECT_TRUE(extract_grains(payload::Count{4}).empty());
}

}  // namespace
}  // namespace kelno::cal::shaping
