/*
 * Reads Policy records from JSON text and pins three things: the values they get, the exact
 * refusal messages, and the answers a finished policy gives about analyzers. Policy::from_json
 * first converts the text, where a refusal carries a line and column, and then runs value checks,
 * whose refusals name the member instead. read_opt_policy does the conversion alone. Most tests
 * are tables of input and expected text, so a change of wording, field order or column shows up as
 * a failed row.
 */
#include "loop/records/policy.hpp"

#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"

namespace kelno::loop {
namespace {

// Folds both results into one string, so that a table row can expect success and failure the same
// way. ValueChecksInOrder compares against the word "read" for its accepted rows.
std::string policy_error_of(std::string_view text) {
  auto p = Policy::from_json(text);
  return p ? std::string("read") : p.error().to_string();
}

TEST(PolicyTest, EmptyObjectAndArrayAreTheDefault) {
  // An array gives the members by position and may stop early. The last text sets the first five,
  // from auto_apply_enabled to telemetry, to values equal to their defaults, and the members after
  // them are filled in. Blank space around the document, carriage returns included, is accepted.
  for (auto text : {"{}", "[]", " \n{}\r\n\t", "[false,[],[],{},\"aggregate\"]"}) {
    auto p = Policy::from_json(text);
    ASSERT_TRUE(p.has_value()) << text << ": " << p.error().to_string();
    EXPECT_EQ(*p, Policy{}) << text;
  }
  // The defaults are spelled out here because the comparison above holds for any set of defaults,
  // as long as reading and construction agree.
  const Policy d;
  EXPECT_FALSE(d.auto_apply_enabled);
  EXPECT_EQ(d.telemetry, TelemetryMode::Aggregate);
  EXPECT_EQ(d.discover_objective, DiscoverObjective::ReviewQueue);
  EXPECT_EQ(d.evidence_attribution, EvidenceAttribution::Named);
  EXPECT_EQ(d.near_duplicate, NearDuplicateMode::Flag);
  EXPECT_EQ(d.min_evidence, 1u);
  EXPECT_TRUE(d.skills.enabled && d.plans.enabled && d.premise_drift && d.premise_drift_open_all);
  EXPECT_EQ(d.skills.min_steps, 2u);
  EXPECT_EQ(d.plans.min_nodes, 2u);
  EXPECT_FALSE(d.outcome_evalset || d.plan_replay || d.cadence.every_ms);
}

TEST(PolicyTest, ReadsEveryMember) {
  // Mixes the accepted spellings on purpose: nested records as objects or as arrays, and enum
  // values as a plain string or as an object with one null member, as in {"full": null}.
  auto p = Policy::from_json(R"({
    "auto_apply_enabled": true,
    "auto_apply": [{"analyzer": "loop.duplicate_sweep", "targets": ["memory"], "max_severity": "low"},
                   ["loop.x/1", ["memory", "code"], {"high": null}]],
    "deny": ["loop.retention_sweep"],
    "severity_floors": {"loop.tool_failure": "medium"},
    "telemetry": {"full": null},
    "discover_objective": "learner",
    "outcome_evalset": {"hash": "h", "field": "score", "higher_is_better": true, "baseline": "high_water",
                        "min_effect": {"count": null, "points": 2}, "cost": null},
    "evidence_attribution": "anonymous",
    "cadence": {"every_ms": -5, "every_grains": null, "every_events": 3},
    "skills": {"min_steps": 4},
    "min_evidence": 0,
    "plans": [false],
    "premise_drift": false,
    "near_duplicate": "suppress",
    "plan_replay": {"max_out_of_support": 1}
  })");
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  // The second grant is written by position, and its severity as {"high": null}; it must give the
  // same record as the named form would.
  EXPECT_EQ(p->auto_apply.at(1), (AutoApplyGrant{"loop.x/1", {"memory", "code"}, Severity::High}));
  EXPECT_EQ(p->telemetry, TelemetryMode::Full);
  EXPECT_EQ(p->outcome_evalset->baseline, BaselineKind::HighWater);
  // The text has no horizons_ms, so the defaults are filled in and the list is not left empty.
  EXPECT_EQ(p->outcome_evalset->horizons_ms, default_horizons());
  // A null count reads as absent, which leaves points as the one given effect. The integer 2 is
  // taken as the float 2.0.
  EXPECT_EQ(p->outcome_evalset->min_effect, (MinEffect{std::nullopt, 2.0}));
  EXPECT_FALSE(p->outcome_evalset->cost);
  // The -5 comes through unchanged, since cadence values get no range check on reading. A null
  // every_grains and a missing every_sessions both end up without a value.
  EXPECT_EQ(p->cadence, (Cadence{-5, std::nullopt, 3, std::nullopt}));
  EXPECT_EQ(p->skills, (SkillAuthoring{true, 4}));
  // The array [false] sets only enabled, the first member, and min_nodes keeps its default of 2.
  EXPECT_EQ(p->plans, (PlanAuthoring{false, 2}));
  EXPECT_FALSE(p->premise_drift);
  // The two drift switches are independent: turning premise_drift off leaves
  // premise_drift_open_all at its default.
  EXPECT_TRUE(p->premise_drift_open_all);
  // The 1 given for max_out_of_support is the upper end of the allowed fraction and passes. The
  // other two members are defaults.
  EXPECT_EQ(p->plan_replay, (PlanReplayPolicy{3, true, 1.0}));
  EXPECT_EQ(name(p->near_duplicate), "suppress");
}

// A record's refusal points at the offending key: the unknown or repeated
// key, else the key whose value was refused (the value itself inside an
// array or at the top). Syntax errors stay where the text reader stopped.
TEST(PolicyTest, ReadingRefusals) {
  const std::string p = "LOP-E011 invalid proposal: policy: ";
  struct Case {
    std::string_view text;
    std::string error;
  };
  // Columns count from 1 and point at the opening quote of a key. In {"cadence":{"every_day":1}}
  // the inner key starts at column 13. A null cadence is reported at column 2, where the key
  // "cadence" starts, not at the null. Empty input gives column 0. The last row holds 17 elements
  // for a record of 16 members, so it is refused for its length.
  const Case cases[] = {
      {R"({"auto_apply_enable":true})",
       "unknown field `auto_apply_enable`, expected one of `auto_apply_enabled`, `auto_apply`, `deny`, "
       "`severity_floors`, `telemetry`, `discover_objective`, `outcome_evalset`, `evidence_attribution`, `cadence`, "
       "`skills`, `min_evidence`, `plans`, `premise_drift`, `premise_drift_open_all`, `near_duplicate`, "
       "`plan_replay` at line 1 column 2"},
      {R"({"cadence":{"every_day":1}})",
       "unknown field `every_day`, expected one of `every_ms`, `every_grains`, `every_events`, `every_sessions` at "
       "line 1 column 13"},
      {R"({"skills":{"x":1}})", "unknown field `x`, expected `enabled` or `min_steps` at line 1 column 12"},
      {R"({"plans":{"x":1}})", "unknown field `x`, expected `enabled` or `min_nodes` at line 1 column 11"},
      {R"({"auto_apply":[{"analyzer":"a","targets":[],"max_severity":"low","x":1}]})",
       "unknown field `x`, expected one of `analyzer`, `targets`, `max_severity` at line 1 column 66"},
      // a missing field: the object that lacks it, here an element
      {R"({"auto_apply":[{"analyzer":"a","targets":["memory"]}]})",
       "missing field `max_severity` at line 1 column 16"},
      {R"({"outcome_evalset":{"hash":"h","field":"f","higher_is_better":true,"min_effect":{"pct":1}}})",
       "unknown field `pct`, expected `count` or `points` at line 1 column 82"},
      {R"({"outcome_evalset":{"hash":"h","field":"f","higher_is_better":true,"cost":{"field":"usd"}}})",
       "missing field `max_increase_ratio` at line 1 column 68"},
      {R"({"outcome_evalset":{"hash":"h","field":"f"}})", "missing field `higher_is_better` at line 1 column 2"},
      {R"({"plan_replay":{"min_run":1}})",
       "unknown field `min_run`, expected one of `min_runs`, `require_no_worse`, `max_out_of_support` at line 1 column 17"},
      {R"({"deny":null})", "invalid type: null, expected a sequence at line 1 column 2"},
      {R"({"deny":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"({"cadence":null})", "invalid type: null, expected struct Cadence at line 1 column 2"},
      {R"({"telemetry":"Full"})",
       "unknown variant `Full`, expected one of `off`, `aggregate`, `full` at line 1 column 2"},
      {R"({"min_evidence":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {R"({"deny":[], "min_evidence":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {R"({"deny":[],"deny":[]})", "duplicate field `deny` at line 1 column 12"},
      {R"({"severity_floors":{"a":"low","a":"high"}})", "duplicate field `a` at line 1 column 31"},
      {R"({"plan_replay":{"max_out_of_support":null}})",
       "invalid type: null, expected f64 at line 1 column 17"},
      {"{\n  \"skills\": {},\n  \"cadence\": {\n    \"every_ms\": 1,\n    \"every_day\": 1\n  }\n}",
       "unknown field `every_day`, expected one of `every_ms`, `every_grains`, `every_events`, `every_sessions` at "
       "line 5 column 5"},
      {R"([false,[{"analyzer":"a","targets":[],"max_severity":"low","x":1}]])",
       "unknown field `x`, expected one of `analyzer`, `targets`, `max_severity` at line 1 column 59"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"true", "invalid type: boolean `true`, expected struct Policy at line 1 column 1"},
      {R"([false,[],[],{},"aggregate","review_queue",null,"named",{},{},1,{},true,true,"flag",null,1])",
       "invalid length 17, expected fewer elements in array at line 1 column 1"},
  };
  // The whole message is compared, prefix and position included, so adding or reordering a member
  // of Policy means updating the lists of expected names above.
  for (const auto& c : cases) EXPECT_EQ(policy_error_of(c.text), p + c.error) << c.text;
}

TEST(PolicyTest, ValueChecksInOrder) {
  const std::string p = "LOP-E011 invalid proposal: policy: ";
  // Builds a policy around one evalset. The extra text has to begin with a comma and bring the
  // brace that closes outcome_evalset; only the outermost brace is added here.
  const auto evalset = [](std::string_view extra) {
    return R"({"outcome_evalset":{"hash":"h","field":"f","higher_is_better":true)" + std::string(extra) + "}";
  };
  struct Case {
    // The text is an owned string because evalset returns a temporary, and a view of it would
    // dangle once the table is built.
    std::string text, error;
  };
  // The limits differ by member. A min_effect count may be 0 or -0.0 but not negative,
  // max_increase_ratio must be above 0, and max_out_of_support may be 0. A cost field made only of
  // blanks counts as no name, while a name outside the listed ones, such as my_harness, is
  // accepted.
  const Case cases[] = {
      {evalset(R"(,"min_effect":{}})"), R"(outcome_evalset.min_effect: give {"count": n} or {"points": p})"},
      {evalset(R"(,"min_effect":{"count":1,"points":1}})"), "outcome_evalset.min_effect: give count or points, not both"},
      {evalset(R"(,"min_effect":{"count":-1}})"), "outcome_evalset.min_effect: must be a finite number \u2265 0"},
      {evalset(R"(,"min_effect":{"count":0}})"), ""},
      {evalset(R"(,"min_effect":{"count":-0.0}})"), ""},
      {evalset(R"(,"cost":{"field":"  ","max_increase_ratio":1}})"),
       "outcome_evalset.cost: field must name a cost field (effects, tokens, usd, wall_ms, cost_per_pass, or a "
       "harness key)"},
      {evalset(R"(,"cost":{"field":"usd","max_increase_ratio":0}})"),
       "outcome_evalset.cost: max_increase_ratio must be a finite number > 0"},
      {evalset(R"(,"cost":{"field":"my_harness","max_increase_ratio":0.1}})"), ""},
      // the min_effect check comes before the cost check
      {evalset(R"(,"min_effect":{},"cost":{"field":"","max_increase_ratio":0}})"),
       R"(outcome_evalset.min_effect: give {"count": n} or {"points": p})"},
      {R"({"plan_replay":{"max_out_of_support":1.5}})", "plan_replay.max_out_of_support must be a fraction in 0..=1"},
      {R"({"plan_replay":{"max_out_of_support":-0.1}})", "plan_replay.max_out_of_support must be a fraction in 0..=1"},
      {R"({"plan_replay":{"max_out_of_support":0}})", ""},
      {R"({"plan_replay":null,"outcome_evalset":null})", ""},
  };
  // An empty expected error stands for a policy that reads without complaint.
  for (const auto& c : cases) EXPECT_EQ(policy_error_of(c.text), c.error.empty() ? "read" : p + c.error) << c.text;

  // The replay request's policy is read without the checks.
  auto capture = core::parse_buffered(R"({"plan_replay":{"max_out_of_support":1.5}})").value();
  // The value 1.5 is refused by from_json in the table above but must survive here. The result has
  // two layers: the outer one tells whether reading worked, the inner one whether there was a
  // policy at all.
  auto unchecked = read_opt_policy(capture);
  ASSERT_TRUE(unchecked.has_value());
  EXPECT_EQ((*unchecked)->plan_replay->max_out_of_support, 1.5);
  // A default-constructed value reads successfully as "no policy", which is not an error.
  EXPECT_FALSE(read_opt_policy(core::BufferedJson()).value().has_value());
}

TEST(PolicyTest, Questions) {
  // Several keys carry a version after a slash and others do not, so the questions below also show
  // how stored names are matched against a bare prefix.
  auto p = Policy::from_json(R"({"auto_apply_enabled":true,
      "auto_apply":[{"analyzer":"loop.duplicate_sweep","targets":["memory"],"max_severity":"low"},
                    {"analyzer":"loop.two/1","targets":["memory"],"max_severity":"info"},
                    {"analyzer":"loop.two/9","targets":["code","memory"],"max_severity":"high"},
                    {"analyzer":"loop.code","targets":["code"],"max_severity":"high"}],
      "deny":["loop.cold_grains/2","plain"],
      "severity_floors":{"loop.a/2":"high","loop.a/1":"low","loop.tool_failure":"medium"}})")
               .value();
  // The deny entry "loop.cold_grains/2" is matched without its version. What remains must be equal
  // as a whole: "loop.cold" is only the start of it and is not denied.
  EXPECT_TRUE(p.denies("loop.cold_grains"));
  EXPECT_TRUE(p.denies("plain"));
  EXPECT_FALSE(p.denies("loop.cold"));
  EXPECT_EQ(p.severity_floor("loop.a"), Severity::Low);  // first key in byte order
  EXPECT_EQ(p.severity_floor("loop.tool_failure"), Severity::Medium);
  EXPECT_FALSE(p.severity_floor("loop.b"));
  // Shows the intended use with a full analyzer id: strip the version, look up the floor, then
  // compare. The comparison relies on the severities being ordered, with Low below Medium.
  EXPECT_LT(Severity::Low, *p.severity_floor(analyzer_prefix("loop.tool_failure/1")));
  // The cut is at the first slash, so everything after it goes; a name without a slash comes back
  // whole.
  EXPECT_EQ(analyzer_prefix("loop.x/1/2"), "loop.x");
  EXPECT_EQ(analyzer_prefix("plain"), "plain");

  struct Case {
    std::string_view prefix, target_class;
    Severity severity;
    bool granted;
  };
  // A single grant has to match the name and the target class and have a max_severity at or above
  // the one asked for. For loop.two at Medium the first grant stops at info, but the second
  // reaches high and allows it. The loop.code row for class code is refused even though its grant
  // lists code and goes up to high, so listing that class is not enough.
  const Case cases[] = {
      {"loop.duplicate_sweep", "memory", Severity::Low, true},
      {"loop.duplicate_sweep", "memory", Severity::Info, true},
      {"loop.duplicate_sweep", "memory", Severity::Medium, false},
      {"loop.duplicate_sweep", "query", Severity::Info, false},
      {"loop.two", "memory", Severity::Medium, true},  // the second grant answers
      {"loop.code", "code", Severity::Info, false},
      {"loop.code", "memory", Severity::Info, false},
      {"loop.other", "memory", Severity::Info, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.grants_auto_apply(c.prefix, c.target_class, c.severity), c.granted) << c.prefix << " " << c.target_class;
  // The switch overrides the grants: the same question was answered with yes in the table above,
  // and the grants have not changed.
  p.auto_apply_enabled = false;
  EXPECT_FALSE(p.grants_auto_apply("loop.duplicate_sweep", "memory", Severity::Info));
}

TEST(PolicyTest, OutcomeEvalsetSchedule) {
  OutcomeEvalset e;
  // Without checkpoints of its own an evalset is measured after 1, 7 and 30 days, written in
  // milliseconds.
  EXPECT_EQ(e.schedule(), (std::vector{Checkpoint::after_ms(86400000), Checkpoint::after_ms(604800000),
                                       Checkpoint::after_ms(2592000000)}));
  e.checkpoints = {Checkpoint::after_ms(86400000), Checkpoint::after_ms(3600000), Checkpoint::after_ms(86400000)};
  // Explicit checkpoints replace the default ones, and come back sorted with repeats removed: one
  // day, one hour, one day becomes one hour, one day.
  EXPECT_EQ(e.schedule(), (std::vector{Checkpoint::after_ms(3600000), Checkpoint::after_ms(86400000)}));
}

}  // namespace
}  // namespace kelno::loop
