/*
 * Reads recommendation records from JSON, writes them back and pins the exact errors on the way.
 * The inputs come from one minimal record, changed a member at a time by with, so each row
 * isolates a single cause. from_json only decodes, while from_fields also sets the hash, wraps
 * decoding errors and enforces the rule about evalset_hash. Expected texts have their keys in byte
 * order, because the writer sorts them and the comparison is on text.
 */
#include "loop/records/recommendation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/json_writer.hpp"
#include "loop_json.hpp"

namespace kelno::loop {
namespace {

using testing::capture;

// The thirteen required keys and a cal proposal, in stored (byte) order.
constexpr std::string_view kMinimal =
    R"({"action_kind":"expire","analyzer":"loop.cold_grains/1","cal":"FORGET ab","confidence":0.5,)"
    R"("created_at_ms":1700000000000,"dedup_key":"k","destructive":false,"importance":1.0,)"
    R"("origin":{"kind":"builtin"},"params_snapshot":{"days":30},"proposal":"cal","rollbackable":true,)"
    R"("severity":"low","summary":{"args":{"subject":"alice"},"template_id":"cold.grain"},)"
    R"("target_ref":"entity:alice"})";

// kMinimal with one member replaced, added (value given) or removed (value empty).
std::string with(std::string_view key, std::string_view value) {
  // The value is JSON text, so a string needs its own quotes: "\"High\"" sets a string and "null"
  // sets a null. An empty value removes the key.
  auto j = core::parse_ordered_json(kMinimal).value();
  if (value.empty()) {
    j.erase(std::string(key));
  } else {
    j[std::string(key)] = core::parse_ordered_json(value).value();
  }
  return core::write_sorted(j);
}

std::string read_error(std::string_view text) { return testing::read_error(text, Recommendation::from_json); }

// Goes from text to record and back to text, so comparing with the input shows what reading fills
// in and what writing leaves out.
std::string rewrite_recommendation(std::string_view text) {
  return testing::reread(text, Recommendation::from_json, [](const Recommendation& r) { return r.to_json(); });
}

TEST(RecommendationTest, MinimalRecordReadsWithDefaults) {
  auto r = Recommendation::from_json(capture(kMinimal));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->analyzer, "loop.cold_grains/1");
  EXPECT_EQ(r->origin, Origin::builtin());
  EXPECT_EQ(r->action_kind, ActionKind::Expire);
  EXPECT_EQ(r->severity, Severity::Low);
  // an integer reads as a float
  EXPECT_EQ(Recommendation::from_json(capture(with("importance", "1"))).value().importance, 1.0);
  EXPECT_EQ(r->proposal, Proposal(CalProposal{"FORGET ab"}));
  EXPECT_TRUE(r->evidence.empty() && r->near_duplicate_of.empty() && r->scope.empty());
  EXPECT_FALSE(r->evidence_query || r->metric || r->guidance || r->evalset_hash || r->replay || r->judged_by ||
               r->llm_confidence);
  // Neither hash nor status is among the record's keys. from_json leaves them at their defaults,
  // and from_fields takes the hash as an argument.
  EXPECT_EQ(r->hash, "");
  EXPECT_EQ(r->status, RecStatus::Pending);
  // Written back: evidence always, the optional keys not at all.
  EXPECT_EQ(rewrite_recommendation(kMinimal), with("evidence", "[]"));
}

TEST(RecommendationTest, FullRecordRoundTripsThroughItsGoldenText) {
  // Sets the optional members too. Keys must stay in byte order at each level and floats keep
  // their decimal form, as in 3.0, or the comparison with the rewritten text fails.
  const std::string full =
      R"({"action_kind":"code_revision","analyzer":"loop.x/1","confidence":0.75,"created_at_ms":5,)"
      R"("data":{"revert_of":"h"},"dedup_key":"k","destructive":true,"evalset_hash":"e1",)"
      R"("evidence":["g1","g2"],"evidence_query":"RECALL x","guidance":"look","importance":0.5,)"
      R"("judged_by":{"answers":{"a":0.5},"backend":"b","calibrated":true,"latency_ms":7,"model":"m",)"
      R"("provider":"p","stage":"verify"},"llm_confidence":0.9,)"
      R"("metric":{"baseline":3.0,"metric":"failures","n":4,"query":"RECALL y","review_after_ms":86400000,)"
      R"("unit":"count","window":"30d"},)"
      R"("near_duplicate_of":[{"hash":"n1","method":"jaccard","score":0.8}],)"
      R"("origin":{"kind":"llm","model":"gpt"},"params_snapshot":{},"proposal":"data",)"
      R"("replay":{"totals":{"runs":3}},"rollbackable":false,"scope":["a","b"],"severity":"high",)"
      R"("summary":{"args":{},"template_id":"llm.code_revision"},"target_ref":"tool:fetch"})";
  EXPECT_EQ(rewrite_recommendation(full), full);
  auto r = Recommendation::from_fields("ab12", capture(full));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->hash, "ab12");
  auto spec = r->to_grain_spec(kLoopNamespace);
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->grain_type, "recommendation");
  EXPECT_EQ(spec->ns, "kelno-loop");
  // The text has no hash in it, so this also shows that the spec keeps the hash out of the stored
  // fields.
  EXPECT_EQ(core::write_sorted(spec->fields), full);
  // Equal after a write and a read, hash and status aside.
  auto again = Recommendation::from_json(BufferedJson::from_json(spec->fields));
  ASSERT_TRUE(again.has_value());
  // This copy was read with from_json and has an empty hash, which would make two otherwise equal
  // records differ.
  again->hash = r->hash;
  EXPECT_EQ(*again, *r);
}

TEST(RecommendationTest, OptionalNullsReadAsNoneAndAreLeftOut) {
  // Null and absent mean the same for these keys: the result equals the minimal record with only
  // the empty evidence list added. The list members evidence, scope and near_duplicate_of are
  // stricter and refuse null, as ReadingErrors shows.
  for (auto key : {"evidence_query", "metric", "guidance", "evalset_hash", "replay", "judged_by", "llm_confidence"})
    EXPECT_EQ(rewrite_recommendation(with(key, "null")), with("evidence", "[]")) << key;
}

TEST(RecommendationTest, NonFiniteNumbersAreWrittenAsNullAndReadBackAsNaN) {
  auto r = Recommendation::from_json(capture(kMinimal)).value();
  // JSON has no notation for infinity or NaN, so both are written as null.
  r.confidence = std::numeric_limits<double>::infinity();
  r.llm_confidence = std::nan("");
  const auto text = core::write_sorted(r.to_json());
  EXPECT_NE(text.find(R"("confidence":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("llm_confidence":null)"), std::string::npos);
  auto back = Recommendation::from_json(capture(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // A required number turns null into NaN, so the infinity set above does not come back as
  // infinity. The record still loads.
  EXPECT_TRUE(std::isnan(back->confidence));
  EXPECT_FALSE(back->llm_confidence.has_value());  // an optional null is absent
}

TEST(RecommendationTest, ReadingErrors) {
  struct Case {
    // Owned strings are needed because with returns temporaries.
    std::string text, error;
  };
  // An integer member takes no float, not even 1.0, although a float member accepts an integer.
  // The value 9223372036854775808 is one more than the largest signed 64-bit integer. Errors
  // inside nested records name just the inner field, as in "missing field `id`" for an origin of
  // kind command.
  const Case cases[] = {
      {with("created_at_ms", ""), "missing field `created_at_ms`"},
      {with("created_at_ms", "1.0"), "invalid type: floating point `1.0`, expected i64"},
      {with("created_at_ms", "9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {with("evidence", "null"), "invalid type: null, expected a sequence"},
      {with("scope", "null"), "invalid type: null, expected a sequence"},
      {with("near_duplicate_of", "null"), "invalid type: null, expected a sequence"},
      {with("params_snapshot", "[]"), "invalid type: sequence, expected a map"},
      // Keys are case-sensitive: "Analyzer" is unknown and skipped.
      {[] {
         auto j = core::parse_ordered_json(with("analyzer", "")).value();
         j["Analyzer"] = "loop.x/1";
         return core::write_sorted(j);
       }(),
       "missing field `analyzer`"},
      // A value error is met in key order, before any missing-field check.
      {[] {
         // The record has two faults, a missing analyzer and an unknown action_kind, so the
         // expected message shows which is reported first.
         auto j = core::parse_ordered_json(with("analyzer", "")).value();
         j["action_kind"] = "purge";
         return core::write_sorted(j);
       }(),
       "unknown variant `purge`, expected one of `consolidate`, `flag_contradiction`, `cluster_failure`, `expire`, "
       "`merge_heads`, `revert`, `flag`, `record`, `revise`, `code_revision`, `adapter_revision`"},
      {with("origin", R"({"kind":"command"})"), "missing field `id`"},
      {with("origin", R"({"id":"x"})"), "missing field `kind`"},
      {with("origin", R"({"kind":"human"})"), "unknown variant `human`, expected one of `builtin`, `command`, `llm`"},
      {with("origin", R"("builtin")"), "invalid type: string \"builtin\", expected internally tagged enum Origin"},
      {with("summary", R"({"args":{}})"), "missing field `template_id`"},
      {with("summary", "7"), "invalid type: integer `7`, expected struct Summary"},
      {with("near_duplicate_of", R"([{"hash":"h","score":1}])"), "missing field `method`"},
      {with("judged_by", R"({"backend":"b","provider":"p","model":"m","calibrated":true,"latency_ms":-1,"stage":"s"})"),
       "invalid value: integer `-1`, expected u64"},
      {with("severity", R"("High")"), "unknown variant `High`, expected one of `info`, `low`, `medium`, `high`"},
      {with("proposal", ""), "missing field `proposal`"},
      {with("metric", R"({"metric":"m"})"), "missing field `baseline`"},
      {"[1]", "invalid type: sequence, expected struct Recommendation"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(RecommendationTest, NestedRecordsTakeTheirPositionalForm) {
  // By position an origin is its kind followed by the value that goes with it, here the id.
  // Writing goes back to the named form, with id only for a command and model only for an llm.
  auto r = Recommendation::from_json(capture(with("origin", R"(["command","ext"])"))).value();
  EXPECT_EQ(r.origin, Origin::command("ext"));
  EXPECT_EQ(core::write_sorted(r.origin.to_json()), R"({"id":"ext","kind":"command"})");
  EXPECT_EQ(core::write_sorted(Origin::llm("m").to_json()), R"({"kind":"llm","model":"m"})");
  EXPECT_EQ(core::write_sorted(Origin::builtin().to_json()), R"({"kind":"builtin"})");
  // Kind builtin ignores an extra id.
  EXPECT_EQ(Recommendation::from_json(capture(with("origin", R"({"id":"x","kind":"builtin"})"))).value().origin,
            Origin::builtin());
  // An array may stop early: args is left out and becomes empty.
  r = Recommendation::from_json(capture(with("summary", R"(["cold.grain"])"))).value();
  EXPECT_EQ(r.summary.template_id, "cold.grain");
  EXPECT_TRUE(r.summary.args.empty());
  // The order is hash, score, method, as in the record itself and not alphabetical as in the
  // written text. The integer score 1 reads as 1.0.
  r = Recommendation::from_json(capture(with("near_duplicate_of", R"([["h",1,"cosine"]])"))).value();
  EXPECT_EQ(r.near_duplicate_of.at(0), (NearDuplicate{"h", 1.0, "cosine"}));
}

TEST(RecommendationTest, FromFieldsWrapsErrorsAndChecksTheRevisionRule) {
  // The hash passed in appears in the message, so a record that fails to decode can be found
  // again. The rule errors below do not carry it.
  auto missing = Recommendation::from_fields("ab12", capture(with("severity", "")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "LOP-E012 invalid recommendation: decode ab12: missing field `severity`");

  // A target that does not parse loads as class host.
  auto bare = Recommendation::from_fields("h", capture(with("target_ref", R"("no-colon")")));
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();

  // Two members change together here, which with cannot do in one call.
  auto j = core::parse_ordered_json(kMinimal).value();
  j["action_kind"] = "code_revision";
  j["target_ref"] = "tool:fetch_url";
  // The record decodes without trouble and is refused afterwards, since a code_revision needs an
  // evalset_hash and the minimal record has none.
  auto unpinned = Recommendation::from_fields("h", capture(core::write_sorted(j)));
  ASSERT_FALSE(unpinned.has_value());
  EXPECT_EQ(unpinned.error().to_string(),
            "LOP-E012 invalid recommendation: Rule E1: a code_revision must pin the evalset hash it was gated "
            "against (evalset_hash)");
  // The rule also holds the other way round. The minimal record is of kind expire, so giving it an
  // evalset_hash is refused, while the full record above pairs the hash with code_revision and
  // loads.
  auto pinned_elsewhere = Recommendation::from_fields("h", capture(with("evalset_hash", R"("e")")));
  ASSERT_FALSE(pinned_elsewhere.has_value());
  EXPECT_EQ(pinned_elsewhere.error().to_string(),
            "LOP-E012 invalid recommendation: Rule E1: evalset_hash is only valid on code_revision or "
            "adapter_revision recommendations");
}

TEST(RecommendationTest, NotFoundDisplay) {
  // The error kind selects both the code and the wording: LOP-E040 for a record that is not found,
  // LOP-E012 for one that is refused.
  EXPECT_EQ(LoopError(LoopErrorKind::NotFound, "ab12").to_string(), "LOP-E040 recommendation not found: ab12");
}

}  // namespace
}  // namespace kelno::loop
