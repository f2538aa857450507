/*
 * Checks who may turn person tokens back into clear values, and what trace that leaves. The
 * fixture opens a session on "team" and declares a policy for "team" and "ops". A typical test
 * mints tokens by storing and reading people, narrows the caller's rights, and then compares the
 * reply with the audit records read straight from the store. Text scans are held to the session
 * namespace's read right in the same way.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_dir.hpp"

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/json_reader.hpp"
#include "store/governance/anon_policies.hpp"
#include "core/authz/audit_observation.hpp"
#include "core/authz/subject_fingerprint.hpp"
#include "store/recall/listing.hpp"
#include "store/recall/structural.hpp"

namespace kelno::cal {
namespace {

using ::testing::HasSubstr;

// The facade starts out with unrestricted local rights, which the helpers rely on for their
// writes; bind_with narrows them afterwards.
class AnonTextFacade : public ::testing::Test {
 protected:
  void SetUp() override {
    facade_ = KelnoFacade::with_session(dir_.open("m.db"), "team", std::nullopt);
    for (const char* ns : {"team", "ops"}) declare(ns, R"({"mode":"egress","scope":"session"})");
  }

  // The policy goes in as a raw meta row, so a reload follows to make the open store pick it up. A
  // failed write returns before the reload.
  void declare(const std::string& ns, const std::string& policy) {
    ASSERT_TRUE(facade_->with_store([&](store::Kelno& s) -> core::Result<void> {
      KELNO_TRY_VOID(s.meta_put("anon:" + ns, policy));
      return store::reload_anon_policies(s);
    }));
  }

  // Stores a person fact in `ns` and reads it, so the namespace's session
  // holds a token for the person.
  void mint(const std::string& who, const std::string& ns) {
    // Call order fixes the token numbers within a namespace: alice and then bob in "team" become
    // [PERSON_1] and [PERSON_2], and swapping the calls would swap the tokens the tests expect.
    ASSERT_TRUE(facade_->cal_add("fact", {{"subject", who}, {"relation", "likes"}, {"object", "tea"},
                                          {"namespace", ns}}));
    ASSERT_TRUE(facade_->with_store([&](store::Kelno& s) { return store::recall(s, ns, who, std::nullopt, 10); }));
  }

  void bind_with(const std::string& principal, const std::vector<std::string>& verbs,
                 const std::vector<std::string>& namespaces) {
    // Goes back to full rights first, because an earlier call may have left the facade bound to a
    // principal that cannot grant. The bind comes last, since rights are resolved at that moment
    // and a later grant would not count.
    facade_->bind(core::AuthzSet::unrestricted_local());
    ASSERT_TRUE(facade_->cal_grant(principal, verbs, namespaces, std::nullopt));
    ASSERT_TRUE(facade_->bind_principal(principal));
  }

  // The tier-2 "reveal" records, oldest first, as their contexts.
  std::vector<core::Json> reveal_records() {
    store::Listing listing;
    listing.grain_type = core::GrainType::Observation;
    listing.oldest_first = true;
    listing.limit = 100;
    // Uses with_store and not a facade read, so the records stay visible while a principal with
    // few rights is bound.
    auto grains = facade_->with_store([&](store::Kelno& s) {
      return store::list_grains(s, {std::string(core::kAuditNamespace)}, listing);
    });
    EXPECT_TRUE(grains.has_value());
    std::vector<core::Json> out;
    for (const auto& g : grains.value_or(std::vector<core::DeserializedGrain>{})) {
      // A grain without a context is passed over, and the default "" covers a context without a
      // verb.
      const core::Json* context = g.find("context");
      if (context && context->value("verb", "") == "reveal") out.push_back(*context);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the facade is released before the directory object.
  testing_support::MemoryDir dir_;
  std::shared_ptr<KelnoFacade> facade_;
};

TEST_F(AnonTextFacade, RevealReturnsKnownValuesAndAuditsOnlyTheirFingerprints) {
  mint("alice", "team");
  // The unknown token maps to null instead of failing the call, and the repeated one appears once
  // in the reply.
  auto out = facade_->reveal_tokens("team", {"[PERSON_9]", "[PERSON_1]", "[PERSON_1]"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, R"({"revealed":{"[PERSON_1]":"alice","[PERSON_9]":null}})");

  // Nothing is revealed here, yet the call is still recorded, with a count of 0 and no fingerprint
  // list.
  auto none = facade_->reveal_tokens("team", {"[PERSON_9]"});
  ASSERT_TRUE(none);
  const auto records = reveal_records();
  ASSERT_EQ(records.size(), 2U);
  const std::string fp = core::subject_fingerprint("alice");
  EXPECT_EQ(records[0]["target"], "team");
  EXPECT_EQ(records[0]["grains_erased"], 2) << "a token revealed twice counts twice";
  EXPECT_EQ(records[0]["revealed_fingerprints"], (core::Json{fp, fp}));
  EXPECT_EQ(records[1]["grains_erased"], 0);
  EXPECT_FALSE(records[1].contains("revealed_fingerprints"));
  for (const auto& r : records) EXPECT_THAT(r.dump(), ::testing::Not(HasSubstr("alice")));
}

TEST_F(AnonTextFacade, RevealNeedsAdminOnTheNamespaceAndARefusalLeavesNoRecord) {
  mint("alice", "team");
  // Admin is held, but on another namespace: the right is checked where the tokens belong.
  bind_with("agent:x", {"read", "admin"}, {"ops"});
  auto refused = facade_->reveal_tokens("team", {"[PERSON_1]"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "AUT-E001");
  EXPECT_TRUE(reveal_records().empty());
}

TEST_F(AnonTextFacade, RevealOnAReadOnlyHandleFailsRatherThanGoUnaudited) {
  mint("alice", "team");
  // Released before reopening: with the assignment alone, the new handle would be opened while the
  // old writer was still alive.
  facade_.reset();
  facade_ = KelnoFacade::with_session(dir_.open("m.db", /*read_only=*/true), "team", std::nullopt);
  auto out = facade_->reveal_tokens("team", {"[PERSON_1]"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "STO-E004");
}

TEST_F(AnonTextFacade, MappingsListOnlyAdministeredNamespacesEachAuditedOnce) {
  mint("alice", "team");
  mint("bob", "team");
  mint("carol", "ops");
  bind_with("agent:x", {"read"}, {"team", "ops"});
  // Lacking admin is no error for a listing; the namespaces are simply left out.
  auto nothing = facade_->anon_mappings();
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_EQ(*nothing, "[]") << "read alone shows no clear values";
  EXPECT_TRUE(reveal_records().empty());

  bind_with("agent:y", {"admin"}, {"team"});
  auto listed = facade_->anon_mappings();
  ASSERT_TRUE(listed) << listed.error().to_string();
  auto parsed = core::parse_json(*listed);
  ASSERT_TRUE(parsed);
  // "ops" is absent because agent:y administers "team" alone. The two people in "team" share one
  // audit record with a count of 2.
  ASSERT_EQ(parsed->size(), 1U);
  EXPECT_EQ((*parsed)[0]["ns"], "team");
  EXPECT_EQ((*parsed)[0]["mapping"], (core::Json{{"[PERSON_1]", "alice"}, {"[PERSON_2]", "bob"}}));
  EXPECT_EQ((*parsed)[0]["mapping_id"].get<std::string>().size(), 16U);
  const auto records = reveal_records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["target"], "team");
  EXPECT_EQ(records[0]["grains_erased"], 2);
  EXPECT_EQ(records[0]["revealed_fingerprints"],
            (core::Json{core::subject_fingerprint("alice"), core::subject_fingerprint("bob")}));
}

// A scan may use what the gate knows of the session namespace only for a
// caller who may read it: otherwise a detection would tell that the name
// is known there.
TEST_F(AnonTextFacade, ScansUseTheSessionNamespacesIdentitiesOnlyWhenItIsReadable) {
  // The name is given to the gate directly, with no grain behind it. After the rebind the same
  // text and session namespace yield no detection, which ties the earlier one to read on "team".
  facade_->with_store([](store::Kelno& s) { s.anon().remember_identity("team", "Zorblax Quen"); });
  const std::string text = "met Zorblax Quen";
  auto seen = facade_->scan_text(text, std::nullopt);
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_THAT(*seen, HasSubstr(R"("category":"person")"));
  auto anonymized = facade_->anonymize_text(text, std::nullopt, std::nullopt);
  ASSERT_TRUE(anonymized);
  EXPECT_THAT(*anonymized, HasSubstr(R"("text":"met [PERSON_1]")"));

  bind_with("agent:x", {"read"}, {"ops"});
  auto blind = facade_->scan_text(text, std::nullopt);
  ASSERT_TRUE(blind);
  EXPECT_EQ(*blind, R"({"text":"met Zorblax Quen","detections":[]})");
  auto plain = facade_->anonymize_text(text, std::nullopt, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, HasSubstr(R"("replaced":0)"));
}

}  // namespace
}  // namespace kelno::cal
