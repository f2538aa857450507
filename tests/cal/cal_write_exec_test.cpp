// Write statements end to end: CAL text through CalExecutor::execute against
// an in-memory facade that keeps what is added, so a later RECALL sees it.
#include <gtest/gtest.h>

#include <string>

#include "cal/exec/executor.hpp"
#include "exec_test_facade.hpp"

namespace kelno::cal {
namespace {

using testing::make_hit;
using testing::test_hash;

// Records what CalExecutor hands over, so a test can check fields that the statement's result does
// not show. The overridden methods are const, hence the mutable members. stored, added_fields and
// added_types each gain one entry per cal_add, so an index means the same write in all three.
class StoringFacade : public testing::TestFacade {
 public:
  mutable std::vector<SearchHit> stored;
  mutable std::vector<core::Json> added_fields;
  mutable std::vector<std::string> added_types;
  mutable std::optional<AccumulateTarget> accumulate_target;
  mutable std::vector<std::pair<std::string, double>> accumulate_deltas;
  mutable std::optional<double> merge_confidence;
  mutable std::optional<std::string> remembered_role;

  core::Result<std::vector<SearchHit>> recall(const RecallParams& params) const override {
    recalls.push_back(params);
    std::vector<SearchHit> out;
    for (const auto& h : stored) {
      // The grain type is the sole filter here. A recall without one returns everything stored,
      // oldest first, superseded grains included.
      if (params.grain_type && h.grain.grain_type != *params.grain_type) continue;
      out.push_back(h);
    }
    return out;
  }
  // A hash that was never stored gives a successful result holding an empty optional, which a
  // caller can tell from a failed read.
  core::Result<std::optional<core::DeserializedGrain>> get(const core::Hash& hash) const override {
    for (const auto& h : stored) {
      if (h.grain.hash == hash) return std::optional<core::DeserializedGrain>(h.grain);
    }
    return std::optional<core::DeserializedGrain>{};
  }
  core::Result<core::Hash> cal_add(std::string_view type, const core::Json& fields) const override {
    added_types.emplace_back(type);
    added_fields.push_back(fields);
    // Every type but workflow is stored as a Fact, so a typed recall finds it as one. added_types
    // keeps the type text as the executor passed it.
    auto kind = type == "workflow" ? core::GrainType::Workflow : core::GrainType::Fact;
    // The size is read before the push, so the first grain is made with byte 0x10 and the second
    // with 0x11.
    stored.push_back(make_hit(kind, fields, static_cast<std::uint8_t>(0x10 + stored.size())));
    return stored.back().grain.hash;
  }
  // The old hash is ignored and the new grain appended, the old one staying in stored. No fields
  // are merged here, so whatever a test finds carried over from the old grain was put there by the
  // executor.
  core::Result<core::Hash> cal_supersede(const core::Hash&, std::string_view type,
                                         const core::Json& fields) const override {
    return cal_add(type, fields);
  }
  // Accumulate, merge and remember record arguments and answer with fixed hashes. They add nothing
  // to stored, so a later recall does not see them.
  core::Result<AccumulateResult> cal_accumulate(std::string_view, const AccumulateTarget& target,
                                                const std::vector<std::pair<std::string, double>>& deltas,
                                                const core::Json&) const override {
    accumulate_target = target;
    accumulate_deltas = deltas;
    return AccumulateResult{test_hash(1), test_hash(2), {}};
  }
  core::Result<core::Hash> cal_merge(std::string_view, std::string_view, std::string_view, double confidence,
                                     std::string_view) const override {
    merge_confidence = confidence;
    return test_hash(3);
  }
  core::Result<core::Hash> cal_remember(std::string_view, std::optional<std::string_view>,
                                        std::optional<std::string_view> role,
                                        std::optional<std::string_view>) const override {
    if (role) remembered_role = std::string(*role);
    return test_hash(4);
  }
};

TEST(CalWriteExec, AddThenRecallFindsTheGrain) {
  StoringFacade facade;
  CalExecutor exec(CalExecutorConfig{});
  auto added = exec.execute(R"(ADD fact SET subject = "ann" SET relation = "likes" SET object = "tea" SET n = 3.0 )"
                            R"(BECAUSE "she said so")",
                            facade);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(added->statement_name, "add");
  const auto& out = std::get<payload::Added>(added->payload);
  EXPECT_EQ(out.grain_type, "fact");
  EXPECT_EQ(out.hash, facade.stored.at(0).grain.hash.to_hex());
  EXPECT_EQ(facade.added_fields.at(0)["add_reason"], "she said so");
  // 3.0 has no fraction, so it arrives as the integer 3 and not as a floating-point number.
  EXPECT_TRUE(facade.added_fields.at(0)["n"].is_number_integer());

  auto recalled = exec.execute("RECALL facts", facade);
  ASSERT_TRUE(recalled) << recalled.error().to_string();
  const auto& grains = std::get<payload::Grains>(recalled->payload).grains;
  ASSERT_EQ(grains.size(), 1u);
  EXPECT_EQ(grains[0].hash, out.hash);
  EXPECT_EQ(grains[0].fields["object"], "tea");
}

TEST(CalWriteExec, SupersedeKeepsOldFieldsAndChangesTheSetOnes) {
  StoringFacade facade;
  CalExecutor exec(CalExecutorConfig{});
  auto added = exec.execute(R"(ADD fact SET subject = "ann" SET relation = "likes" SET object = "tea" BECAUSE "x")",
                            facade);
  ASSERT_TRUE(added) << added.error().to_string();
  const std::string old_hash = std::get<payload::Added>(added->payload).hash;

  // The sha256: prefix is accepted in the statement, while the payload below reports the bare hex
  // that the add returned.
  auto sup = exec.execute("SUPERSEDE sha256:" + old_hash + R"( SET object = "coffee" BECAUSE "changed her mind")",
                          facade);
  ASSERT_TRUE(sup) << sup.error().to_string();
  const auto& out = std::get<payload::Superseded>(sup->payload);
  EXPECT_EQ(out.old_hash, old_hash);
  EXPECT_EQ(out.new_hash, facade.stored.at(1).grain.hash.to_hex());
  // The reference holds as long as nothing more is added, since growth of the vector would move
  // its elements. subject was not set again, so it comes from the old grain.
  const core::Json& fields = facade.added_fields.at(1);
  EXPECT_EQ(fields["subject"], "ann");
  EXPECT_EQ(fields["object"], "coffee");
  EXPECT_EQ(fields["supersede_reason"], "changed her mind");
}

// The JSON-object forms write the object's fields whole: numbers keep their
// kind, nothing of a superseded grain is kept, and any kind a host may add
// with its own fields is accepted.
TEST(CalWriteExec, JsonObjectFormsWriteTheFieldsWhole) {
  StoringFacade facade;
  CalExecutor exec(CalExecutorConfig{});
  // No BECAUSE is given, and the whole-object comparison below shows that no add_reason is added
  // either. It also pins the null nested in o, which must not be dropped.
  auto added = exec.execute(R"(ADD fact {"subject":"ann","relation":"likes","object":"tea","n":3,"o":{"k":null}})",
                            facade);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(std::get<payload::Added>(added->payload).grain_type, "fact");
  EXPECT_EQ(facade.added_fields.at(0), (core::Json{{"subject", "ann"}, {"relation", "likes"}, {"object", "tea"},
                                                   {"n", 3}, {"o", {{"k", nullptr}}}}));
  EXPECT_TRUE(facade.added_fields.at(0)["n"].is_number_integer());
  const std::string old_hash = std::get<payload::Added>(added->payload).hash;

  // Unlike SET, WITH replaces the fields: relation and n of the first grain are absent from the
  // exact match below, and the reason is the one key added. The hash is given here without a
  // prefix.
  auto sup = exec.execute("SUPERSEDE " + old_hash + R"( WITH fact {"subject":"ann","object":"coffee"} BECAUSE "x")",
                          facade);
  ASSERT_TRUE(sup) << sup.error().to_string();
  EXPECT_EQ(std::get<payload::Superseded>(sup->payload).old_hash, old_hash);
  EXPECT_EQ(facade.added_types.at(1), "fact");
  EXPECT_EQ(facade.added_fields.at(1),
            (core::Json{{"subject", "ann"}, {"object", "coffee"}, {"supersede_reason", "x"}}));

  auto plan = exec.execute(R"(ADD workflow {"nodes":["a"],"edges":[]})", facade);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(facade.added_types.at(2), "workflow");
  // A kind that cannot be written this way still makes execute succeed; the refusal is the
  // Unsupported payload, not an error result.
  auto refused = exec.execute(R"(ADD recommendation {"summary":"s"})", facade);
  ASSERT_TRUE(refused) << refused.error().to_string();
  const auto* unsupported = std::get_if<payload::Unsupported>(&refused->payload);
  ASSERT_NE(unsupported, nullptr);
  // The 68 characters compared end two letters into the next sentence, so the rest of that
  // sentence can change without failing the test.
  EXPECT_EQ(unsupported->message.substr(0, 68),
            "Grain type 'recommendation' cannot be created from a JSON object. Ty");
  EXPECT_EQ(facade.added_fields.size(), 3u);
}

TEST(CalWriteExec, ReadOnlyCallersAndDisabledWritesAreRefusedBeforeAnyWrite) {
  StoringFacade facade;
  const std::string add = R"(ADD fact SET subject = "a" BECAUSE "x")";
  {
    CalExecutor exec(CalExecutorConfig{.scopes = {"read"}});
    auto r = exec.execute(add, facade);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "CAL-E114: insufficient scope: 'add' requires 'write' scope");
    auto m = exec.execute(R"(MERGE "a" RELATION "r" TO "b" BECAUSE "x")", facade);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "CAL-E114: insufficient scope: 'merge' requires 'write' scope");
  }
  {
    // Scopes keep their default here, so the refusal comes from the tier switch. The error carries
    // a span, starting at offset 0 where ADD stands.
    CalExecutor exec(CalExecutorConfig{.tier1_enabled = false});
    auto r = exec.execute(add, facade);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "CAL-E044: Tier 1 (Evolve) is not enabled: ADD");
    ASSERT_TRUE(r.error().span());
    EXPECT_EQ(r.error().span()->start, 0u);
  }
  // Had either ADD got past its check, cal_add would have recorded its fields here.
  EXPECT_TRUE(facade.added_fields.empty());
}

TEST(CalWriteExec, WorkflowAccumulateMergeAndRememberReachTheFacade) {
  StoringFacade facade;
  CalExecutor exec(CalExecutorConfig{});

  // A parenthesised group fans in: build and lint each get an edge to test, and test one to
  // deploy, three edges in all. Nodes are listed in order of first mention, and a trailing * n
  // becomes that node's retries entry.
  auto wf = exec.execute(R"(ADD WORKFLOW "ship" (build, lint) -> test * 2 -> deploy * 3 BIND deploy = sha256:)" +
                             std::string(64, 'b') + R"( BECAUSE "plan")",
                         facade);
  ASSERT_TRUE(wf) << wf.error().to_string();
  EXPECT_EQ(facade.added_types.back(), "workflow");
  const core::Json& fields = facade.added_fields.back();
  EXPECT_EQ(fields["name"], "ship");
  EXPECT_EQ(fields["nodes"], core::Json({"build", "lint", "test", "deploy"}));
  EXPECT_EQ(fields["edges"].size(), 3u);
  EXPECT_EQ(fields["retries"]["test"], 2);
  EXPECT_EQ(fields["retries"]["deploy"], 3);
  EXPECT_EQ(fields["bindings"]["deploy"], "sha256:" + std::string(64, 'b'));

  auto acc = exec.execute(R"(ACCUMULATE fact WHERE subject = "s" AND relation = "r" ADD visits = 2 BECAUSE "v")",
                          facade);
  ASSERT_TRUE(acc) << acc.error().to_string();
  // std::get throws if the target holds another alternative, so this also checks that subject and
  // relation in WHERE select a head. No namespace was named, and none is filled in.
  const auto& head = std::get<AccumulateHead>(*facade.accumulate_target);
  EXPECT_EQ(head.subject, "s");
  EXPECT_EQ(head.relation, "r");
  EXPECT_FALSE(head.namespace_name);
  EXPECT_EQ(facade.accumulate_deltas, (std::vector<std::pair<std::string, double>>{{"visits", 2.0}}));

  auto merge = exec.execute(R"(MERGE "a" RELATION "r" TO "b" BECAUSE "x")", facade);
  ASSERT_TRUE(merge) << merge.error().to_string();
  EXPECT_EQ(std::get<payload::Merged>(merge->payload).subject, "a");
  // The statement gives no confidence; 0.9 is what arrives when it is left out.
  EXPECT_EQ(facade.merge_confidence, 0.9);

  auto rem = exec.execute(R"(REMEMBER "I like tea" WITH role("user"))", facade);
  ASSERT_TRUE(rem) << rem.error().to_string();
  EXPECT_EQ(std::get<payload::Remembered>(rem->payload).hash, test_hash(4).to_hex());
  EXPECT_EQ(facade.remembered_role, "user");
}

TEST(CalWriteExec, AddWarningsTravelWithTheResult) {
  StoringFacade facade;
  CalExecutor exec(CalExecutorConfig{});
  // a is set twice and two WITH options are given, yet the add goes through: the three warnings
  // come back beside a successful result.
  auto r = exec.execute(R"(ADD fact SET a = 1 SET a = 2 WITH auto_relate, occurrence BECAUSE "x")", facade);
  ASSERT_TRUE(r) << r.error().to_string();
  auto has = [&](std::string_view code) {
    for (const auto& w : r->warnings) {
      if (w.starts_with(code)) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("CAL-W005")) << ::testing::PrintToString(r->warnings);
  EXPECT_TRUE(has("CAL-W013"));
  EXPECT_TRUE(has("CAL-W014"));
  // The later SET wins, so 2 is written, not 1.
  EXPECT_EQ(facade.added_fields.back()["a"], 2);
}

}  // namespace
}  // namespace kelno::cal
