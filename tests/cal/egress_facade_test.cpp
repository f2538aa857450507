/*
 * Checks that names and addresses are replaced by tokens when grains are read out through a
 * store-backed facade, while what is stored stays as written. A policy is put as an anon: row and
 * reloaded, facts are added, and a read through CalExecutor or the facade applies the policy on
 * the way out. Further tests cover the floor, a flag in the store's anonymization state, with the
 * right needed to lower it, and the report of what is in force. In each test the directory is
 * declared before the facade and so is destroyed after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_dir.hpp"

#include "cal/exec/executor.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "store/authz/authz_grants.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/gate_fixture.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::cal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

core::Json fact(std::string subject, std::string object) {
  return {{"subject", std::move(subject)}, {"relation", "emails"}, {"object", std::move(object)}};
}

core::Result<void> declare(KelnoFacade& facade, const std::string& ns, const std::string& policy) {
  return facade.with_store([&](store::Kelno& s) -> core::Result<void> {
    // Text that is no policy still gives success here, and the failure surfaces at the next read
    // or write. The reload follows the put so that it sees the new row; a failed put returns
    // before it.
    KELNO_TRY_VOID(s.meta_put("anon:" + ns, policy));
    return store::reload_anon_policies(s);
  });
}

TEST(EgressFacade, RecallOnAPseudonymizedNamespaceReturnsTokensNotNames) {
  testing_support::MemoryDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  ASSERT_TRUE(declare(*facade, "team", R"({"mode":"egress","scope":"session"})"));
  // An egress-only policy does not stop writes.
  ASSERT_TRUE(facade->cal_add("fact", fact("alice", "alice@example.com")));
  // alice stands in bob's text and as the subject of the other grain, and must get one token in
  // both places. bob, in the newest grain, is met first and has number 1.
  ASSERT_TRUE(facade->cal_add("fact", fact("bob", "write to alice")));

  CalExecutor exec(CalExecutorConfig{});
  auto recalled = exec.execute("RECALL facts", *facade);
  ASSERT_TRUE(recalled) << recalled.error().to_string();
  const auto& grains = std::get<payload::Grains>(recalled->payload).grains;
  ASSERT_EQ(grains.size(), 2U);
  // Newest first: bob, then alice.
  EXPECT_EQ(grains[0].fields["subject"], "[PERSON_1]");
  EXPECT_EQ(grains[1].fields["subject"], "[PERSON_2]");
  EXPECT_EQ(grains[1].fields["object"], "[EMAIL_1]");
  EXPECT_EQ(grains[0].fields["object"], "write to [PERSON_2]")
      << "alice is a known identity of the namespace, so her name in bob's text gets her token";
  // The whole payload is searched too, so a name left in a part not compared above would still
  // fail the test.
  const std::string text = recalled->payload_json().dump();
  EXPECT_THAT(text, Not(HasSubstr("alice")));
  EXPECT_THAT(text, Not(HasSubstr("bob")));
}

TEST(EgressFacade, AnUnreadablePolicyFailsReadsAndWritesClosed) {
  testing_support::MemoryDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  ASSERT_TRUE(facade->cal_add("fact", fact("alice", "tea")));
  // The bad row belongs to another namespace than the session's team, yet the read and the write
  // in team below both fail. The first fact was added before the row existed and so succeeds.
  ASSERT_TRUE(declare(*facade, "elsewhere", "not a policy"));
  CalExecutor exec(CalExecutorConfig{});
  auto recalled = exec.execute("RECALL facts", *facade);
  ASSERT_FALSE(recalled.has_value());
  EXPECT_THAT(recalled.error().to_string(), HasSubstr("anon:elsewhere policy row is unreadable"));
  auto added = facade->cal_add("fact", fact("carol", "tea"));
  ASSERT_FALSE(added.has_value());
  EXPECT_THAT(added.error().to_string(), HasSubstr("anon:elsewhere policy row is unreadable"));
}

TEST(EgressFacade, ARevokeRewritesGrantFactsAsStoredNotAsAReaderSeesThem) {
  testing_support::MemoryDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "shared", std::nullopt);
  ASSERT_TRUE(facade->cal_grant("agent:reader", {"read", "write"}, {"ops@example.com"}, std::nullopt));
  // With the floor on, a reader would get the address as a token. A revoke working from that view
  // would store the token in the rewritten grant and lose the address.
  facade->with_store([](store::Kelno& s) { s.anon().egress_floor = true; });
  auto revoked = facade->cal_revoke("agent:reader", {"write"}, {"ops@example.com"}, std::nullopt);
  ASSERT_TRUE(revoked) << revoked.error().to_string();
  EXPECT_EQ(*revoked, 1U);
  // Lowered again so that the rows below show the stored text: still one grant, the address intact
  // and write gone.
  facade->with_store([](store::Kelno& s) { s.anon().egress_floor = false; });
  auto rows = facade->cal_show_grants("agent:reader");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ(rows->front().principal, "agent:reader");
  EXPECT_THAT(rows->front().object, HasSubstr("ops@example.com"));
  EXPECT_THAT(rows->front().object, Not(HasSubstr("write")));
}

TEST(EgressFacade, RightsChecksReadTheStoredNamespaceWithoutRunningDetectors) {
  testing_support::MemoryDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  auto added = facade->cal_add("fact", fact("alice", "tea"));
  ASSERT_TRUE(added);
  ASSERT_TRUE(facade->with_store([](store::Kelno& s) {
    // agent:x gets read and supersede on team and no write, which is enough for the supersede at
    // the end.
    return store::add(s, store::grant_fact("agent:x", "read,supersede ON team", "user:local", std::nullopt, 1));
  }));
  ASSERT_TRUE(declare(*facade, "team", R"({"mode":"egress","detectors":["tier0","ner"]})"));
  // The policy names ner, so putting a failing detector under that name makes a read that has to
  // rewrite fail.
  facade->with_store([](store::Kelno& s) {
    s.anon().detectors["ner"] = std::make_shared<store::testing::ScriptedDetector>(/*fail=*/true);
  });
  ASSERT_TRUE(facade->bind_principal("agent:x"));

  // Reads that hand the grain out fail closed with the detector down...
  EXPECT_FALSE(facade->get(*added).has_value());
  // ...but an existence check and the rights pre-read of a supersede only
  // need the namespace, which egress never rewrites.
  auto exists = facade->exists(*added);
  ASSERT_TRUE(exists) << exists.error().to_string();
  EXPECT_TRUE(*exists);
  auto superseded = facade->cal_supersede(*added, "fact", fact("alice", "coffee"));
  EXPECT_TRUE(superseded) << superseded.error().to_string();
}

TEST(EgressFloor, RaisingNeedsNoRightLoweringNeedsAdminOnEverything) {
  testing_support::MemoryDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db"), "team", std::nullopt);
  // Admin on team is not enough, although team is the session's own namespace: lowering the floor
  // asks for admin on "*".
  facade->bind(core::AuthzSet{"agent:r", {core::Grant{{core::Verb::Admin}, {"team"}}}, false});
  const std::string refusal =
      "AUT-E001: authorization denied: principal agent:r lacks admin on namespace \"*\"";
  auto lower = facade->set_anonymize_egress_floor(false);
  ASSERT_FALSE(lower.has_value()) << "even when the floor is already off";
  EXPECT_EQ(lower.error().to_string(), refusal);
  ASSERT_TRUE(facade->set_anonymize_egress_floor(true));
  EXPECT_TRUE(facade->anonymize_egress_floor());
  lower = facade->set_anonymize_egress_floor(false);
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().to_string(), refusal);
  EXPECT_TRUE(facade->anonymize_egress_floor()) << "a refusal leaves the floor on";

  facade->bind(core::AuthzSet{"agent:a", {core::Grant{{core::Verb::Admin}, {"*"}}}, false});
  ASSERT_TRUE(facade->set_anonymize_egress_floor(false));
  EXPECT_FALSE(facade->anonymize_egress_floor());
}

TEST(EgressReport, NamesEgressNamespacesTheFloorAndLiveMappingIds) {
  testing_support::MemoryDir dir;
  auto facade = KelnoFacade::with_session(dir.open("m.db", store::testing::with_anon_key()), "team", std::nullopt);
  // With the floor off and no egress policy there is no report at all, rather than an empty one.
  EXPECT_EQ(facade->anon_egress_report(), std::nullopt);
  ASSERT_TRUE(facade->set_anonymize_egress_floor(true));
  EXPECT_EQ(facade->anon_egress_report(),
            core::Json::parse(R"({"floor":true,"mappings":[],"namespaces":[]})"));
  ASSERT_TRUE(facade->set_anonymize_egress_floor(false));
  // Only mode "egress" is named; "both" is not, "off" and "audit" neither.
  ASSERT_TRUE(declare(*facade, "team", R"({"mode":"egress","scope":"session"})"));
  ASSERT_TRUE(declare(*facade, "b", R"({"mode":"both","scope":"memory"})"));
  ASSERT_TRUE(declare(*facade, "a", R"({"mode":"audit"})"));
  ASSERT_TRUE(declare(*facade, "ctx", R"({"mode":"egress"})"));
  ASSERT_TRUE(facade->cal_add("fact", fact("alice", "tea")));

  CalExecutor exec(CalExecutorConfig{});
  // Only team has been written to and read. ctx has an egress policy but no traffic, so the report
  // lists it as a namespace without a mapping.
  auto recalled = exec.execute("RECALL facts", *facade);
  ASSERT_TRUE(recalled) << recalled.error().to_string();
  const core::Json report = recalled->payload_json()["anonymized"];
  // The id is not known beforehand, so it is read from the store and spliced into the expected
  // text. Array order counts in the comparison: ctx comes before team though declared after it.
  const std::string mapping_id =
      facade->with_store([](store::Kelno& s) { return s.anon().mappings(); }).value().at(0).mapping_id;
  EXPECT_EQ(report, core::Json::parse(R"({"floor":false,"mappings":[{"mapping_id":")" + mapping_id +
                                      R"(","ns":"team"}],"namespaces":["ctx","team"]})"));
}

}  // namespace
}  // namespace kelno::cal
