/*
 * Checks the anonymization gate of a store: which policy governs a namespace, how one unreadable
 * policy row blocks lookups, and what identities, sessions and mappings the gate keeps in memory.
 * Some tests open a TempMemory and declare policy rows through the fixture, so a reload from the
 * meta table fills the gate; others build a bare AnonGate and set its fields by hand. The gate
 * inside a store is shared mutable state, so a changed field, a new declaration or a reopen
 * affects the lookups that follow it in the same test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/authz/subject_fingerprint.hpp"
#include "gate_fixture.hpp"
#include "store/governance/audit_subject.hpp"
#include "store/recall/structural.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using core::anon::AnonPolicy;
using core::anon::SessionAnonymizer;
using testing::declare;
using testing::TempMemory;
using testing::with_anon_key;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The leading parenthesis closes the one opened before the quoted cause, and the three escaped
// bytes are the UTF-8 form of an em dash.
constexpr std::string_view kUnreadableTail =
    ") \xE2\x80\x94 egress reads fail closed until it is repaired with `anonymize set/clear`";

// Folds a failed lookup and an absent policy into nullopt, but a failed lookup also fails the
// test, so an expected nullopt cannot hide an error.
std::optional<std::string> mode_of(const core::Result<std::optional<AnonPolicy>>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  if (!r || !*r) return std::nullopt;
  return (*r)->mode;
}

// The floor only lifts a namespace that would have no policy: "audit" stays "audit" and is not
// raised, while "off" and an undeclared name become "egress".
TEST(GateEffective, PolicyInForcePerNamespaceWithAndWithoutTheFloor) {
  TempMemory m;
  declare(m.store(), "a", R"({"mode":"egress"})");
  declare(m.store(), "b", R"({"mode":"audit"})");
  declare(m.store(), "c", R"({"mode":"ingress"})");
  declare(m.store(), "d", R"({"mode":"both"})");
  declare(m.store(), "off", R"({"mode":"off","scope":"session","categories":{"email":"mask"}})");
  AnonGate& gate = m.store().anon();
  // The "off" row counts too: its settings must stay loaded for the floor to reuse them.
  ASSERT_EQ(gate.policies.size(), 5U);

  struct Case {
    std::string ns;
    std::optional<std::string> without_floor;
    std::optional<std::string> with_floor;
  };
  const std::vector<Case> cases = {
      {"a", "egress", "egress"}, {"b", "audit", "audit"},       {"c", "ingress", "ingress"},
      {"d", "both", "both"},     {"off", std::nullopt, "egress"}, {"undeclared", std::nullopt, "egress"},
  };
  for (const Case& c : cases) {
    gate.egress_floor = false;
    EXPECT_EQ(mode_of(gate.effective(c.ns)), c.without_floor) << c.ns;
    // The floor is still on after the last case, and the checks after the loop rely on that.
    gate.egress_floor = true;
    EXPECT_EQ(mode_of(gate.effective(c.ns)), c.with_floor) << c.ns;
  }
  // The floor raises "off" with the declared settings, and an undeclared
  // namespace to the default policy.
  auto raised = gate.effective("off");
  ASSERT_TRUE(raised && *raised);
  EXPECT_EQ((*raised)->scope, "session");
  EXPECT_EQ((*raised)->categories.at("email"), "mask");
  // Compares the whole policy, so a default constructed AnonPolicy must itself have mode "egress"
  // to agree with the table.
  EXPECT_EQ(**gate.effective("undeclared"), AnonPolicy{});

  // The raised floor has no effect on ingress: only modes "ingress" and "both" give a policy here.
  EXPECT_EQ(mode_of(gate.ingress_policy("a")), std::nullopt);
  EXPECT_EQ(mode_of(gate.ingress_policy("b")), std::nullopt);
  EXPECT_EQ(mode_of(gate.ingress_policy("c")), "ingress");
  EXPECT_EQ(mode_of(gate.ingress_policy("d")), "both");
}

// One bad row in "a" must block "b" and undeclared names as well, not just its own namespace.
TEST(GatePolicyError, AnUnreadableRowFailsEveryLookupUntilRepaired) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), testing::fact("alice", "likes", "tea").namespace_("b")));
  declare(m.store(), "b", R"({"mode":"egress"})");
  // The reload inside declare still succeeds with this row; the failure is kept in policy_error
  // rather than returned.
  declare(m.store(), "a", R"({"mode":"egress","scope":"nowhere"})");
  AnonGate& gate = m.store().anon();
  ASSERT_TRUE(gate.policy_error);
  // Copied out because the text is compared again after the reopen, when the gate it came from has
  // been replaced.
  const std::string text = *gate.policy_error;
  EXPECT_THAT(text, StartsWith("anon:a policy row is unreadable (VAL-E001: validation error: "));
  EXPECT_THAT(text, HasSubstr(std::string(kUnreadableTail)));
  EXPECT_EQ(gate.policies.size(), 1U) << "the readable policy is still loaded";

  const core::KelnoError expected = core::KelnoError::validation(text);
  EXPECT_EQ(gate.effective("b").error(), expected);
  EXPECT_EQ(gate.effective("elsewhere").error(), expected);
  EXPECT_EQ(gate.ingress_policy("b").error(), expected);
  EXPECT_EQ(gate.ingress_alias("b", "alice").error(), expected);
  auto read = recall(m.store(), "b", "alice", std::nullopt, 10);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), expected);

  // The bad row is stored, so opening again meets the same error: the open succeeds with a warning
  // and reads stay refused.
  m.reopen();
  EXPECT_THAT(m.store().open_warnings(), ::testing::Contains(text));
  EXPECT_FALSE(recall(m.store(), "b", "alice", std::nullopt, 10).has_value());

  // Overwriting the bad row and reloading is enough to clear the error for all namespaces.
  declare(m.store(), "a", R"({"mode":"egress"})");
  EXPECT_FALSE(m.store().anon().policy_error);
  EXPECT_TRUE(recall(m.store(), "b", "alice", std::nullopt, 10).has_value());
}

TEST(GateKnownIdentities, CappedPerNamespaceAndRepeatsDoNotCount) {
  AnonGate gate;
  for (int i = 0; i < 1024; ++i) {
    gate.remember_identity("n", "person-" + std::to_string(i));
    // If repeats took a slot, two entries per round would fill the list at i = 511 and person-1023
    // would never get in.
    gate.remember_identity("n", "person-0");
  }
  gate.remember_identity("n", "person-1024");
  // The name just refused for "n" is accepted here, because each namespace has its own cap.
  gate.remember_identity("other", "person-1024");
  const auto& list = gate.known_identities.at("n");
  ASSERT_EQ(list.size(), 1024U);
  EXPECT_EQ(list.front(), "person-0");
  EXPECT_EQ(list.back(), "person-1023");
  EXPECT_THAT(gate.known_identities.at("other"), ElementsAre("person-1024"));
}

TEST(GateKnownIdentities, ReloadLearnsTheSubjectsOfADeclaredNamespaceUpToTheCap) {
  TempMemory m;
  std::vector<core::Fact> facts;
  for (int i = 0; i < 1030; ++i) facts.push_back(testing::fact("s" + std::to_string(i), "r", "o").namespace_("big"));
  facts.push_back(testing::fact("alice", "likes", "tea").namespace_("small"));
  facts.push_back(testing::fact("alice", "likes", "coffee").namespace_("small"));
  facts.push_back(testing::fact("bob", "likes", "tea").namespace_("small"));
  // The batch holds pointers into facts, so facts must not grow or move from here on.
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  ASSERT_TRUE(add_batch_inner(m.store(), batch).has_value());

  declare(m.store(), "big", R"({"mode":"egress"})");
  declare(m.store(), "small", R"({"mode":"egress"})");
  declare(m.store(), "never-written", R"({"mode":"egress"})");
  const AnonGate& gate = m.store().anon();
  EXPECT_EQ(gate.known_identities.at("big").size(), 1024U);
  // Compared as a set because the learning order is not part of the rule; alice has two facts but
  // is one identity.
  const auto& small = gate.known_identities.at("small");
  EXPECT_EQ(std::set<std::string>(small.begin(), small.end()), (std::set<std::string>{"alice", "bob"}));
  // A declared namespace without grains gets no entry at all, so at() would throw for it.
  EXPECT_FALSE(gate.known_identities.contains("never-written"));

  // Identities outlive the policy that taught them.
  ASSERT_TRUE(m.store().meta_delete("anon:small"));
  ASSERT_TRUE(reload_anon_policies(m.store()));
  EXPECT_EQ(m.store().anon().known_identities.at("small").size(), 2U);
}

TEST(GateSessions, MemoryScopeAndIngressNeedKeyMaterial) {
  AnonPolicy memory;
  memory.scope = "memory";
  AnonPolicy ingress;
  ingress.mode = "ingress";

  AnonGate keyless;
  auto refused = keyless.make_session(memory);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "VAL-E001: validation error: anonymization scope \"memory\" needs an encrypted memory (the value-derived "
            "token key is HKDF-derived from the page key)");
  // The default scope works without a key; only the value-derived tokens need one.
  EXPECT_TRUE(keyless.make_session(AnonPolicy{}).has_value());
  auto no_ingress = keyless.ensure_ingress_session("n", ingress);
  ASSERT_FALSE(no_ingress.has_value());
  EXPECT_EQ(no_ingress.error().to_string(),
            "VAL-E001: validation error: anonymization mode \"ingress\" needs an encrypted memory (the value-derived "
            "token key is HKDF-derived from the page key)");
  // A refused session must not leave an entry behind, since a later call would find it and keep
  // it.
  EXPECT_TRUE(keyless.ingress_sessions.empty());

  AnonGate keyed;
  keyed.memory_key = with_anon_key().anon_key;
  keyed.vault_seeds["n"] = {{"[PERSON_9]", "zoe"}};
  auto session = keyed.make_session(memory);
  ASSERT_TRUE(session.has_value());
  // The token depends only on template, key, category and value, so separate sessions under one
  // key agree on it.
  EXPECT_EQ(session->token_for("person", "alice"),
            core::anon::derived_token("[{CATEGORY}_{ID}]", keyed.memory_key->bytes(), "person", "alice"));

  ASSERT_TRUE(keyed.ensure_ingress_session("n", ingress));
  AnonPolicy other = ingress;
  other.placeholder = "<{CATEGORY}:{ID}>";
  // Succeeds although the policy differs, and hands back no sign that the existing session was
  // kept.
  ASSERT_TRUE(keyed.ensure_ingress_session("n", other));
  const SessionAnonymizer& kept = keyed.ingress_sessions.at("n");
  EXPECT_EQ(kept.policy().placeholder, "[{CATEGORY}_{ID}]") << "the first session stays";
  // The policy passed in had the default scope; an ingress session is switched to "memory" so its
  // tokens derive from the key.
  EXPECT_EQ(kept.policy().scope, "memory");
  EXPECT_EQ(kept.mapping().at("[PERSON_9]"), "zoe") << "seeded from the vault";
  // The seeds are removed once the session has taken them over.
  EXPECT_FALSE(keyed.vault_seeds.contains("n"));
}

TEST(GateIngressAlias, ValueDerivedPseudonymOnlyForPseudonymizedPersonsWithAKey) {
  TempMemory keyed(with_anon_key());
  declare(keyed.store(), "p", R"({"mode":"ingress"})");
  declare(keyed.store(), "m", R"({"mode":"both","categories":{"person":"mask"}})");
  declare(keyed.store(), "e", R"({"mode":"egress"})");
  const AnonGate& gate = keyed.store().anon();
  const std::string alias = core::anon::derived_token("[{CATEGORY}_{ID}]", gate.memory_key->bytes(), "person", "ann");
  EXPECT_EQ(gate.ingress_alias("p", "ann").value(), alias);
  // A masked person has no token of its own, so there is no alias to look up.
  EXPECT_EQ(gate.ingress_alias("m", "ann").value(), std::nullopt);
  EXPECT_EQ(gate.ingress_alias("e", "ann").value(), std::nullopt);

  TempMemory keyless;
  declare(keyless.store(), "p", R"({"mode":"ingress"})");
  // A missing key gives no alias here, not an error as in ensure_ingress_session.
  EXPECT_EQ(keyless.store().anon().ingress_alias("p", "ann").value(), std::nullopt);
}

// A session that knows `values` as persons.
SessionAnonymizer session_with(std::initializer_list<std::string> values) {
  auto session = SessionAnonymizer::create(AnonPolicy{});
  // Called only to register the value in the mapping; the first person gets [PERSON_1].
  for (const auto& v : values) (void)session->token_for("person", v);
  return std::move(*session);
}

TEST(GateMappings, PersistentSessionsByNamespaceBytesThenTheContextSession) {
  TempMemory m;
  AnonGate& gate = m.store().anon();
  gate.egress_sessions.emplace("b", session_with({"bob"}));
  gate.egress_sessions.emplace("a", session_with({"ann"}));
  // Byte order puts "B" (0x42) before "a" (0x61), which a case-insensitive sort would not.
  gate.egress_sessions.emplace("B", session_with({"big"}));
  gate.egress_sessions.emplace("empty", session_with({}));
  gate.ingress_sessions.emplace("in", session_with({"hidden"}));
  gate.last_context.emplace("ctx", session_with({"cy"}));
  auto listed = gate.mappings();
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const LiveMapping& entry : *listed) names.push_back(entry.ns);
  // The session without values and the ingress session are both left out of the listing.
  EXPECT_THAT(names, ElementsAre("B", "a", "b", "ctx"));
  EXPECT_EQ(listed->front().mapping.at("[PERSON_1]"), "big");
  EXPECT_EQ(listed->front().mapping_id.size(), 16U);
}

TEST(GateMappings, MappingIdsChangePerOpenWithoutKeyMaterialAndStayWithIt) {
  auto id_after_open = [](TempMemory& m) {
    // A memory that had key material must be opened with the same key again, so the options follow
    // the current gate.
    m.reopen(m.store().anon().vault_key ? with_anon_key() : KelnoOptions{});
    m.store().anon().egress_sessions.emplace("n", session_with({"ann"}));
    return m.store().anon().mappings().value().at(0).mapping_id;
  };
  TempMemory plain;
  EXPECT_NE(id_after_open(plain), id_after_open(plain));
  TempMemory keyed(with_anon_key());
  EXPECT_EQ(id_after_open(keyed), id_after_open(keyed));
}

// Without a key the fingerprint is the plain one; with a key it differs per key but repeats for
// the same key, and the reference names the scheme used.
TEST(GateAuditSubject, FingerprintsAreKeyedWithTheMemoryKey) {
  AnonGate keyless;
  EXPECT_EQ(audit_subject_fingerprint(keyless, "alice"), core::subject_fingerprint("alice"));
  EXPECT_EQ(audit_subject_ref(keyless), "sha256-64/hex");
  AnonGate keyed;
  keyed.memory_key = with_anon_key().anon_key;
  AnonGate other;
  other.memory_key = with_anon_key(9).anon_key;
  const std::string fp = audit_subject_fingerprint(keyed, "alice");
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_NE(fp, core::subject_fingerprint("alice"));
  EXPECT_NE(fp, audit_subject_fingerprint(other, "alice"));
  EXPECT_EQ(fp, audit_subject_fingerprint(keyed, "alice"));
  EXPECT_EQ(audit_subject_ref(keyed), "hmac-sha256-64/hex");
}

}  // namespace
}  // namespace kelno::store
