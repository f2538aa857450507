/*
 * Pins how an anonymization policy is declared, listed, replaced and cleared, by comparing error
 * texts and stored rows as strings. A declare writes a meta row keyed "anon:" plus the namespace
 * and also updates the gate that anon_declared reads, so the tests look at both the row and the
 * gate. A row put in place directly with meta_put is followed by reload_anon_policies before the
 * gate is asked. No state passes between tests, since each builds its own TempMemory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using testing::with_anon_key;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

// Folding success into "ok" lets one string comparison cover both outcomes, and a failed check
// then prints the error text.
std::string error_of(const Result<void>& r) { return r ? std::string("ok") : r.error().to_string(); }

// Mode and scope appear in the message as resolved, defaults included: {"scope":"memory"} is
// expected to report "egress", and {"mode":"ingress"} to report "context".
std::string key_material(std::string_view mode, std::string_view scope) {
  return "VAL-E001: validation error: anonymization mode \"" + std::string(mode) + "\" / scope \"" +
         std::string(scope) +
         "\" needs key material: value-derived pseudonym tokens and the mapping vault are keyed from either anon_key "
         "(a host-supplied 32-byte key from your KMS \u2014 works on every backend, including postgres: "
         "the anon_key= keyword of Kelno(...)) or, on the file backend, the page key (open it with passphrase=)";
}

// Many cases carry two faults at once, and the error that comes back shows which check ran first:
// namespace, then policy text, then key material, then the write.
TEST(AnonDeclare, RefusalsComeInOrderAndNothingIsWritten) {
  TempMemory keyless;
  TempMemory keyed(with_anon_key());
  KelnoOptions read_only;
  read_only.read_only = true;
  struct Case {
    TempMemory* memory;
    std::string ns;
    std::string policy;
    // When empty, only the prefix for an invalid policy is compared and the detail after it is
    // left open.
    std::string expected;
  };
  // The stores can be shared between cases because every case is refused. The ':' placeholder
  // appears with both stores: on the keyless one its error wins over the key-material error, so
  // that check comes earlier.
  const std::vector<Case> cases = {
      // The namespace is checked before the policy text is read.
      {&keyless, " \t", "not json", "VAL-E001: validation error: anonymization policy needs a namespace"},
      {&keyless, "", "{}", "VAL-E001: validation error: anonymization policy needs a namespace"},
      {&keyless, "team.*", "not json",
       "VAL-E001: validation error: an anonymization policy takes an exact namespace, not a pattern (got "
       "\"team.*\"): '*' is reserved for read scoping (e.g. RECALL \u2026 WHERE namespace = \"org.*\")"},
      // The policy's own validation, before any key material is asked for.
      {&keyless, "team", R"({"mode":"ingress","scope":"nowhere"})", ""},
      {&keyless, "team", R"({"scope":"memory"})", key_material("egress", "memory")},
      {&keyless, "team", R"({"mode":"ingress"})", key_material("ingress", "context")},
      {&keyless, "team", R"({"mode":"both","scope":"session","vault":true})", key_material("both", "session")},
      {&keyless, "team", R"({"scope":"session","vault":true})", key_material("egress", "session")},
      // A vault token with ':' could not be told apart from a sub-namespace's
      // row; refused even where key material is at hand.
      {&keyless, "team", R"({"scope":"session","vault":true,"placeholder":"<{CATEGORY}:{ID}>"})",
       "VAL-E001: validation error: invalid anonymization policy: vault persistence needs a placeholder without "
       "':' (vault rows are keyed \"vault:<ns>:<token>\")"},
      {&keyed, "team", R"({"scope":"session","vault":true,"placeholder":"<{CATEGORY}:{ID}>"})",
       "VAL-E001: validation error: invalid anonymization policy: vault persistence needs a placeholder without "
       "':' (vault rows are keyed \"vault:<ns>:<token>\")"},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(set_anon_policy(c.memory->store(), c.ns, c.policy));
    if (c.expected.empty()) {
      EXPECT_THAT(got, StartsWith("VAL-E001: validation error: invalid anonymization policy: ")) << c.policy;
    } else {
      EXPECT_EQ(got, c.expected) << c.ns << " " << c.policy;
    }
  }
  // A successful declare leaves an "anon:" row and a min_reader_version row, so the absence of
  // both shows that a refusal stops before either write.
  for (TempMemory* m : {&keyless, &keyed}) {
    EXPECT_THAT(m->store().meta_scan("anon:").value(), IsEmpty());
    EXPECT_EQ(m->store().meta_get("min_reader_version").value(), std::nullopt);
  }

  // A read-only handle validates first, then refuses the write.
  keyless.reopen(read_only);
  EXPECT_THAT(error_of(set_anon_policy(keyless.store(), "team", R"({"mode":"loud"})")),
              StartsWith("VAL-E001: validation error: invalid anonymization policy: "));
  // "{}" is a valid policy whose default scope needs no key, so on this keyless store it gets as
  // far as the write itself.
  EXPECT_EQ(error_of(set_anon_policy(keyless.store(), "team", "{}")),
            "STO-E004: refusing write on a read-only memory: cannot write a meta row \u2014 this memory handle was "
            "opened with read_only: true");
  // No policy was stored for "team", so the refusal does not depend on there being a row to
  // delete.
  EXPECT_EQ(error_of(clear_anon_policy(keyless.store(), "team")),
            "STO-E004: refusing write on a read-only memory: cannot delete a meta row \u2014 this memory handle was "
            "opened with read_only: true");
}

TEST(AnonDeclare, TheRowHoldsTheNormalisedPolicyUnderTheNamespaceAsGiven) {
  TempMemory m(with_anon_key());
  // The leading space survives into the key "anon: team", although a namespace of nothing but
  // whitespace is refused.
  ASSERT_EQ(error_of(set_anon_policy(m.store(), " team", R"({"mode":"egress","vault":false})")), "ok");
  // Defaults are written out in full, while "vault":false leaves no field behind; the next row
  // shows "vault" only when it is true.
  EXPECT_EQ(m.store().meta_get("anon: team").value(),
            R"({"mode":"egress","categories":{},"default_action":"pseudonym","custom_terms":[],"scope":"context",)"
            R"("placeholder":"[{CATEGORY}_{ID}]","min_confidence":0.5,"detectors":["tier0"]})");
  // Session scope with a vault needs key material, which this store has. The categories go in as
  // email, credit_card and come back sorted by name.
  ASSERT_EQ(error_of(set_anon_policy(m.store(), "x", R"({"scope":"session","vault":true,"min_confidence":0.7,)"
                                                    R"("categories":{"email":"mask","credit_card":"redact"}})")),
            "ok");
  EXPECT_EQ(m.store().meta_get("anon:x").value(),
            R"({"mode":"egress","categories":{"credit_card":"redact","email":"mask"},"default_action":"pseudonym",)"
            R"("custom_terms":[],"scope":"session","placeholder":"[{CATEGORY}_{ID}]","min_confidence":0.7,)"
            R"("detectors":["tier0"],"vault":true})");
  // Declaring again replaces; the gate follows every declare and clear.
  ASSERT_EQ(error_of(set_anon_policy(m.store(), "x", R"({"mode":"audit"})")), "ok");
  EXPECT_THAT(anon_declared(m.store()), ElementsAre(Pair(" team", "egress"), Pair("x", "audit")));
  ASSERT_EQ(error_of(clear_anon_policy(m.store(), "x")), "ok");
  // Clearing a namespace that has no policy counts as success, so callers need not check first.
  ASSERT_EQ(error_of(clear_anon_policy(m.store(), "never-declared")), "ok");
  EXPECT_THAT(anon_declared(m.store()), ElementsAre(Pair(" team", "egress")));
  EXPECT_EQ(m.store().meta_get("anon:x").value(), std::nullopt);
}

// Versions compare number by number, not as text: "1.9.0" is raised to "1.12.1" although it sorts
// after it as a string, and "1.13" stays as it is despite having only two parts.
TEST(AnonDeclare, TheReaderVersionIsOnlyEverRaised) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "1.12.1"}, {"1.9.0", "1.12.1"}, {"1.12.1", "1.12.1"}, {"1.13", "1.13"}};
  for (const auto& [before, after] : cases) {
    TempMemory m;
    if (before) {
      ASSERT_TRUE(m.store().meta_put("min_reader_version", *before));
    }
    ASSERT_EQ(error_of(set_anon_policy(m.store(), "team", "{}")), "ok");
    EXPECT_EQ(m.store().meta_get("min_reader_version").value(), after) << before.value_or("absent");
    // Holds for the absent and "1.9.0" cases, where the declare itself changed the row; the other
    // two start with a version that is already high enough.
    if (after == "1.12.1" && before != after) {
      EXPECT_FALSE(m.store().reader_version_unstamped()) << before.value_or("absent");
    }
  }
}

TEST(AnonPolicies, ListingReadsTheFileAndOneDamagedRowFailsItWhole) {
  TempMemory m;
  ASSERT_EQ(error_of(set_anon_policy(m.store(), "b", R"({"mode":"audit"})")), "ok");
  ASSERT_EQ(error_of(set_anon_policy(m.store(), "B", "{}")), "ok");
  ASSERT_EQ(error_of(set_anon_policy(m.store(), "a", R"({"mode":"off"})")), "ok");
  auto listed = anon_policies(m.store());
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& [ns, policy] : *listed) names.push_back(ns + "=" + policy.mode);
  // Names differ by case and come in byte order, so "B" stands before "a".
  EXPECT_THAT(names, ElementsAre("B=egress", "a=off", "b=audit"));
  // A policy with mode "off" is still listed, but it gives the namespace no active mode.
  EXPECT_EQ(anon_active_mode(m.store(), "a").value(), std::nullopt);
  EXPECT_EQ(anon_active_mode(m.store(), "b").value(), "audit");

  // Here ns holds the whole meta key, prefix included. meta_put is used because set_anon_policy
  // would refuse the mode "loud".
  for (const char* ns : {"anon:c", "anon:d"}) ASSERT_TRUE(m.store().meta_put(ns, R"({"mode":"loud"})"));
  // Reloading succeeds even with two unreadable rows; the healthy policies stay declared, and the
  // damage surfaces in the calls below.
  ASSERT_TRUE(reload_anon_policies(m.store()));
  EXPECT_THAT(anon_declared(m.store()), ElementsAre(Pair("B", "egress"), Pair("a", "off"), Pair("b", "audit")));
  auto damaged = anon_policies(m.store());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_THAT(damaged.error().to_string(),
              StartsWith("VAL-E001: validation error: anon:c policy row is unreadable: VAL-E001: validation error: "
                         "invalid anonymization policy: "));
  // "elsewhere" has no policy of its own, yet the question fails: one damaged row blocks the
  // answer for other namespaces too. The error names anon:d here, while the listing above names
  // anon:c.
  auto mode = anon_active_mode(m.store(), "elsewhere");
  ASSERT_FALSE(mode.has_value());
  EXPECT_THAT(mode.error().to_string(), StartsWith("VAL-E001: validation error: anon:d policy row is unreadable ("));

  // Repairing one still leaves the other named; clearing both lifts it.
  ASSERT_EQ(error_of(set_anon_policy(m.store(), "d", "{}")), "ok");
  EXPECT_THAT(anon_active_mode(m.store(), "x").error().to_string(), ::testing::HasSubstr("anon:c policy row"));
  // Clearing works on a row that cannot be parsed, which makes it a way out of the blocked state.
  ASSERT_EQ(error_of(clear_anon_policy(m.store(), "c")), "ok");
  EXPECT_EQ(anon_active_mode(m.store(), "x").value(), std::nullopt);
  EXPECT_TRUE(anon_policies(m.store()).has_value());
}

// The fact is added before any policy exists and its subject is still known afterwards, so
// identities do not depend on when the policy was declared. They are kept per namespace: "other"
// has none.
TEST(AnonPolicies, KnownIdentitiesOutliveAClearedPolicy) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), testing::fact("alice", "likes", "tea").namespace_("team")));
  ASSERT_EQ(error_of(set_anon_policy(m.store(), "team", "{}")), "ok");
  EXPECT_THAT(anon_known_identities(m.store(), "team"), ElementsAre("alice"));
  ASSERT_EQ(error_of(clear_anon_policy(m.store(), "team")), "ok");
  EXPECT_THAT(anon_known_identities(m.store(), "team"), ElementsAre("alice"));
  EXPECT_THAT(anon_known_identities(m.store(), "other"), IsEmpty());
}

}  // namespace
}  // namespace kelno::store
