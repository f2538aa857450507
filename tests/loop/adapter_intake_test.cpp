/*
 * Checks how registered adapters become promotion drafts. Registrations and eval runs are facts in
 * the agent:harness namespace, promotions are facts in kelno-loop, and the analyzer joins them by
 * subject. It takes the newest registration of a model, drops it if it is unusable or already
 * covered by a promotion, and drafts the rest. Each test fills the rig's substrate first and then
 * runs the analyzer over it.
 */
#include "loop/analyzers/adapter_intake.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/json_writer.hpp"
#include "loop/analyzer_rig.hpp"

namespace kelno::loop {
namespace {

using ::testing::ElementsAre;
using testing::address;
using testing::AnalyzerRig;
using testing::data_of;
using testing::targets;

// GoogleTest builds a new fixture for each test, so records and simulated read failures do not
// carry over.
struct AdapterIntakeFixture : ::testing::Test {
  AnalyzerRig rig;
  AdapterIntake analyzer;

  // Returns the full address, which tests compare with the evidence and adapter_grain of the
  // draft.
  std::string registration(std::string_view hash_prefix, std::string subject, core::Json object,
                           std::int64_t created) {
    const std::string hash = address(hash_prefix);
    // A string is stored as it is, which lets a test register text that is not valid JSON;
    // anything else is serialized first.
    const std::string text = object.is_string() ? object.get<std::string>() : core::write_sorted(object);
    rig.substrate.add(testing::record("fact", hash, "agent:harness",
                                     {{"subject", std::move(subject)}, {"relation", "mg:adapter"}, {"object", text}},
                                     created));
    return hash;
  }
  // Leaves out the object field. Promotions and eval runs are matched here by namespace, subject,
  // relation and time alone.
  void fact(std::string_view hash_prefix, std::string ns, std::string subject, std::string relation,
            std::int64_t created = 0) {
    rig.substrate.add(testing::record("fact", address(hash_prefix), std::move(ns),
                                     {{"subject", std::move(subject)}, {"relation", std::move(relation)}}, created));
  }
};

core::Json reply(std::string pin, std::string base = "llama") {
  return {{"evalset_hash", std::move(pin)}, {"base_model", std::move(base)}, {"adapter", {{"uri", "file:///a"}}}};
}

TEST_F(AdapterIntakeFixture, NewestRegistrationPerModelInFull) {
  registration("a1", "model:chat", reply("e1", "old"), 10);
  core::Json newer = reply("e1");
  newer["corpus_manifest"] = address("c0");
  // The payload's own adapter_grain must lose: the draft carries the address of the registration
  // it was made from.
  newer["adapter_grain"] = "stale";
  const auto hash = registration("a2", "model:chat", newer, 20);
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  const auto& d = drafts[0];
  EXPECT_EQ(d.target, "model:chat");
  EXPECT_EQ(d.summary.render(), "Promote adapter for \"model:chat\" (base llama) \u2014 gated on its pinned evalset");
  // The registration comes first, then the corpus manifest it names.
  EXPECT_THAT(d.evidence, ElementsAre(hash, address("c0")));
  EXPECT_EQ(core::write_sorted(data_of(d)),
            R"({"adapter":{"uri":"file:///a"},"adapter_grain":")" + hash + R"(","base_model":"llama",)"
            R"("corpus_manifest":")" + address("c0") + R"(","evalset_hash":"e1"})");
  EXPECT_EQ(d.evalset_hash, "e1");
  EXPECT_FALSE(d.metric);  // no eval run recorded yet
  EXPECT_EQ(d.severity, Severity::Medium);
  EXPECT_EQ(d.action_kind, ActionKind::AdapterRevision);
  // Two reads serve the whole pass. Eval runs are in agent:harness too, so looking for them adds
  // no third.
  EXPECT_THAT(testing::grain_reads(rig.substrate), ElementsAre("fact agent:harness", "fact kelno-loop"));
}

TEST_F(AdapterIntakeFixture, SameMillisecondGoesToTheGreaterAddress) {
  // The greater address is added first, so a rule that let the last one added win would pick
  // "first" and fail.
  registration("b", "model:m", reply("e1", "second"), 5);
  registration("a", "model:m", reply("e1", "first"), 5);
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].summary.args["base_model"], "second");
}

TEST_F(AdapterIntakeFixture, RecordedEvalRunsAttachTheMetric) {
  registration("a", "model:m", reply("pin\"x"), 5);
  // An eval run is tied to a registration by its subject, "evalset:" followed by the pin.
  fact("r1", "agent:harness", "evalset:pin\"x", "mg:eval_run");
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  ASSERT_TRUE(drafts[0].metric);
  // The quote in the pin is escaped once for the query and once more for JSON, hence the three
  // backslashes. The horizons are 1, 7 and 30 days in milliseconds, and the review falls on the
  // first.
  EXPECT_EQ(core::write_sorted(drafts[0].metric->to_json()),
            R"({"baseline":0.0,"horizons_ms":[86400000,604800000,2592000000],"metric":"evalset:pin\"x:failed",)"
            R"("n":1,"query":"RECALL facts WHERE subject = \"evalset:pin\\\"x\" AND relation = \"mg:eval_run\"",)"
            R"("review_after_ms":86400000,"subject":"model:m","unit":"count","window":"per-run"})");
}

TEST_F(AdapterIntakeFixture, PromotionHidesOnlyWhatItCovers) {
  registration("a", "model:done", reply("e1"), 10);
  // A promotion in the same millisecond as the registration already covers it.
  fact("p1", "kelno-loop", "model:done", "mg:adapter_promotion", 10);
  registration("b", "model:retrained", reply("e1"), 10);
  fact("p2", "kelno-loop", "model:retrained", "mg:adapter_promotion", 15);
  // The promotion at 15 covers the registration at 10 but not this one at 20, so the model is
  // drafted again with pin e2.
  registration("c", "model:retrained", reply("e2", "v2"), 20);
  // A superseded promotion covers nothing.
  registration("d", "model:rolled_back", reply("e1"), 10);
  auto old = testing::record("fact", address("p3"), "kelno-loop",
                            {{"subject", "model:rolled_back"}, {"relation", "mg:adapter_promotion"}}, 12);
  // At 12 this promotion is newer than the registration at 10 and would hide it if it were still
  // in force.
  old.superseded_by = address("ff");
  rig.substrate.add(std::move(old));
  auto drafts = rig.drafts(analyzer);
  EXPECT_THAT(targets(drafts), ElementsAre("model:retrained", "model:rolled_back"));
  EXPECT_EQ(drafts[0].evalset_hash, "e2");
}

TEST_F(AdapterIntakeFixture, UnusableRegistrationsAreSkipped) {
  registration("a1", "model:blank", reply("   "), 1);
  registration("a2", "model:number", {{"evalset_hash", 5}}, 1);
  registration("a3", "model:missing", {{"base_model", "x"}}, 1);
  registration("a4", "model:array", std::string("[1]"), 1);
  // Text after the closing brace spoils the object, while the blanks around the next one do not.
  registration("a5", "model:trailing", std::string(R"({"evalset_hash":"e"} x)"), 1);
  registration("a6", "model:padded", std::string(" {\"evalset_hash\":\" e \"} \n"), 1);
  registration("a7", "model:nobase", {{"evalset_hash", "e"}}, 1);
  registration("a8", "model:emptybase", reply("e", ""), 1);
  // A newer broken registration hides the older valid one.
  registration("a9", "model:hidden", reply("e"), 1);
  registration("aa", "model:hidden", std::string("not json"), 2);
  auto superseded = testing::record("fact", address("ab"), "agent:harness",
                                   {{"subject", "model:gone"}, {"relation", "mg:adapter"},
                                    {"object", core::write_sorted(reply("e"))}});
  superseded.superseded_by = address("ff");
  rig.substrate.add(std::move(superseded));
  auto drafts = rig.drafts(analyzer);
  // Drafts come sorted by target; these three were registered in the opposite order.
  EXPECT_THAT(targets(drafts), ElementsAre("model:emptybase", "model:nobase", "model:padded"));
  EXPECT_EQ(drafts[0].summary.args["base_model"], "");
  // A missing base model shows as "?", but one given as an empty string stays empty.
  EXPECT_EQ(drafts[1].summary.args["base_model"], "?");
  EXPECT_EQ(drafts[2].evalset_hash, " e ");  // the pin as stored
}

TEST_F(AdapterIntakeFixture, ReadFailures) {
  registration("a", "model:m", reply("e1"), 10);
  fact("p", "kelno-loop", "model:m", "mg:adapter_promotion", 10);
  // Without the loop's records nothing counts as promoted.
  rig.substrate.failing = {{"fact", "kelno-loop"}};
  // The promotion at 10 would hide this registration, so the one draft shows that a failed read of
  // promotions lets the model be proposed again.
  EXPECT_EQ(rig.drafts(analyzer).size(), 1u);
  // Without the harness records there is nothing to propose.
  rig.substrate.failing = {{"fact", "agent:harness"}};
  auto r = rig.run(analyzer);
  // A failed read of the harness facts gives an empty result and not an error.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace kelno::loop
