// Grain specs, audit records, the loop's CAL lines and its grain view.
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop/records/audit_record.hpp"
#include "loop/records/grain_record.hpp"
#include "loop/records/loop_cal.hpp"

namespace kelno::loop {
namespace {

// Takes the parsed value without checking for failure, so the text passed in must be valid JSON.
Json grain_fields(std::string_view text) { return core::parse_json(text).value(); }

TEST(GrainSpecTest, WithFieldReplacesAndComparesNamesBytewise) {
  // The second "subject" overwrites the first, leaving "b", while "Subject" stays a key of its own
  // because case counts. It is written first since 'S' (0x53) sorts below 's' (0x73).
  auto spec = GrainSpec("fact", kLoopNamespace).with_field("subject", "a").with_field("subject", "b").with_field(
      "Subject", 1);
  EXPECT_EQ(core::write_sorted(spec.fields), R"({"Subject":1,"subject":"b"})");
  EXPECT_TRUE(GrainSpec("observation", "ns").fields.empty());
}

TEST(AuditRecordTest, FieldsOfTheObservation) {
  // Values are positional: the status after the observer is the new one and the last is the
  // previous one. The empty optionals must leave their keys out of the fields entirely, not write
  // them as null.
  AuditRecord created{"r1", "engine:loop.cold_grains/1", "analyzer proposed", std::nullopt, std::nullopt,
                      7,    AuditObserver::System,       RecStatus::Pending,  std::nullopt};
  auto spec = created.to_grain_spec(kLoopNamespace);
  EXPECT_EQ(spec.grain_type, "observation");
  EXPECT_EQ(spec.ns, "kelno-loop");
  EXPECT_EQ(core::write_sorted(spec.fields),
            R"({"actor":"engine:loop.cold_grains/1","at_ms":7,"because":"analyzer proposed","derived_from":["r1"],)"
            R"("observation_kind":"loop_audit","observer_type":"system","rec_hash":"r1","to_status":"pending"})");

  // "a0" joins "r1" in derived_from, after the record's own hash, which also stays in rec_hash.
  // The zero failure count must still appear as gating_failed, because absence means there was no
  // gating evidence.
  AuditRecord rolled{"r1",          "ann",         "undo", std::string("a0"), GatingEvidence{"e", "run-1", 12, 0},
                     9,             AuditObserver::Human, RecStatus::RolledBack, RecStatus::Applied};
  EXPECT_EQ(core::write_sorted(rolled.to_grain_spec(kLoopNamespace).fields),
            R"({"actor":"ann","at_ms":9,"because":"undo","derived_from":["r1","a0"],"from_status":"applied",)"
            R"("gating_evalset":"e","gating_failed":0,"gating_passed":12,"gating_run_id":"run-1",)"
            R"("observation_kind":"loop_audit","observer_type":"human","rec_hash":"r1","to_status":"rolled_back"})");
}

TEST(LoopCalTest, WritesOneLineWithSortedCompactJson) {
  EXPECT_EQ(cal_add("fact", grain_fields(R"({"subject":"alice","relation":"likes","object":"tea"})")),
            R"(ADD fact {"object":"tea","relation":"likes","subject":"alice"})");
  EXPECT_EQ(cal_supersede("h", "fact", Json::object()), "SUPERSEDE h WITH fact {}");
  // The raw string holds JSON escapes, so the parsed text contains a real newline and quote.
  // Writing must escape both again, or the statement would spill over its single line; é passes
  // through unescaped.
  EXPECT_EQ(cal_add("observation", grain_fields(R"({"t":"é\n\"","n":1.5,"x":[1,null]})")),
            R"(ADD observation {"n":1.5,"t":"é\n\"","x":[1,null]})");
}

TEST(LoopCalTest, ParsesOnlyItsOwnSupersedeLines) {
  // The note contains " WITH " itself, so a parser that split at the last occurrence would cut
  // into the JSON string.
  const Json fields = grain_fields(R"({"note":"a WITH b","n":2})");
  const auto line = cal_supersede("ab12", "fact", fields);
  const OwnSupersede expected{"ab12", "fact", fields};
  // Whitespace around the statement is ignored, and the parse must return the same hash, type and
  // fields that built the line.
  for (const auto& text : {line, "  " + line + "\n", "\t" + line + " "}) EXPECT_EQ(parse_own_supersede(text), expected);

  // Each text breaks one part of the exact form, such as keyword case, the WITH, an object payload
  // or nothing after it. Rejection is an empty optional, and the text is printed to identify the
  // failing case.
  for (std::string_view text : {
           "supersede h WITH fact {}",
           "SUPERSEDE h fact {}",
           "SUPERSEDE h WITH fact",
           "SUPERSEDE h WITH fact [1]",
           "SUPERSEDE h WITH fact {} x",
           "SUPERSEDE h WITH fact {\"a\":1,\"a\":2}",  // CAL would keep one of the two: inspect nothing
           "ADD fact {}",
           "SUPERSEDE ",
           "",
       })
    EXPECT_FALSE(parse_own_supersede(text).has_value()) << text;
}

TEST(GrainRecordTest, AccessorsFallBackPastOtherTypes) {
  GrainRecord g;
  g.fields = grain_fields(R"({"tool_name":"fetch","name":"other"})");
  EXPECT_EQ(g.tool_name(), "fetch");
  // A key of the wrong type counts as missing: the number 5 is skipped and "name" answers. That
  // fallback key serves both tool_name and skill_name.
  g.fields = grain_fields(R"({"tool_name":5,"name":"fetch"})");
  EXPECT_EQ(g.tool_name(), "fetch");
  EXPECT_EQ(g.skill_name(), "fetch");
  g.fields = grain_fields(R"({"skill_name":"s"})");
  EXPECT_EQ(g.skill_name(), "s");
  // The fallback is limited to "name"; a skill_name never answers for a tool.
  EXPECT_FALSE(g.tool_name());
  g.fields = grain_fields(R"({"error":"boom"})");
  EXPECT_EQ(g.tool_content(), "boom");
  // The object under "content" is passed over, then "result" wins over "error".
  g.fields = grain_fields(R"({"content":{"a":1},"result":"ok","error":"boom"})");
  EXPECT_EQ(g.tool_content(), "ok");
  g.fields = grain_fields(R"({"state":"active"})");
  EXPECT_EQ(g.goal_state(), "active");
  // An integer is accepted as a number and comes back as the double 1.0.
  g.fields = grain_fields(R"({"proficiency":1})");
  EXPECT_EQ(g.skill_proficiency(), 1.0);
  g.fields = grain_fields(R"({"proficiency":"high","confidence":0.25})");
  EXPECT_EQ(g.skill_proficiency(), 0.25);
  // With no numeric candidate left the result is empty, not zero, and the boolean flag is not
  // turned into text.
  g.fields = grain_fields(R"({"proficiency":"high","confidence":"low","flag":true})");
  EXPECT_FALSE(g.skill_proficiency());
  EXPECT_FALSE(g.str_field("flag"));
  EXPECT_FALSE(g.tool_content());
}

}  // namespace
}  // namespace kelno::loop
