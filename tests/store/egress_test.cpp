/*
 * Checks that grains leaving the store are pseudonymized, audited or refused according to the
 * policy of their namespace. Most tests write through add, read through get or recall, and compare
 * the result with get_stored, which returns the grain without the transform. The gate behind
 * anon() holds the shared state: policies, detectors, token sessions, known identities and vault
 * seeds. Since a read can mint tokens in that state, the order of reads decides which number an
 * identity gets. Reopening the memory, with or without a key, shows what outlives a handle.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/grain/event.hpp"
#include "core/text/hex.hpp"
#include "core/json/json_reader.hpp"
#include "gate_fixture.hpp"
#include "store/governance/anon_vault.hpp"
#include "store/governance/egress_grains.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/structural.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using core::DeserializedGrain;
using testing::declare;
using testing::ScriptedDetector;
using testing::TempMemory;
using testing::with_anon_key;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Googletest's fatal assertions work only in functions that return void, so a failed add is
// recorded with EXPECT and a fixed hash is returned to let the test go on.
core::Hash add_fact(TempMemory& m, const core::Fact& f) {
  auto h = add(m.store(), f);
  EXPECT_TRUE(h.has_value()) << h.error().to_string();
  return h.value_or(core::Hash::from_hex(std::string(64, '0')).value());
}

core::Hash add_person(TempMemory& m, const std::string& who, const std::string& ns = "team") {
  return add_fact(m, testing::fact(who, "likes", "tea").namespace_(ns));
}

// The subject of the one current grain about `who`, as a read returns it.
std::string subject_read(TempMemory& m, const std::string& who, const std::string& ns = "team") {
  // This read passes through the gate, so calling it can itself assign a token to `who`.
  auto read = recall(m.store(), ns, who, std::nullopt, 10);
  EXPECT_TRUE(read.has_value()) << read.error().to_string();
  // An error, no match and several matches all give "?", which equals none of the expected
  // subjects, so the calling test fails instead of reading a wrong grain.
  if (!read || read->size() != 1) return "?";
  return std::string(read->front().get_str("subject").value_or("?"));
}

// A read that succeeds gives "ok", so a test expecting an error text fails with a clear
// difference.
std::string read_error(TempMemory& m, const std::string& who, const std::string& ns = "team") {
  auto read = recall(m.store(), ns, who, std::nullopt, 10);
  return read ? std::string("ok") : read.error().to_string();
}

TEST(EgressTransform, IdentitiesAndSpansBecomeTokensStructuralFieldsStay) {
  TempMemory m;
  declare(m.store(), "team", R"({"mode":"egress"})");
  // The same address sits under an ordinary key and inside the structural key run_id, which shows
  // that the key, not the content, decides whether a value is rewritten.
  const core::Json notes = {{"run_id", "run-alice@example.com"},
                            {"line", "write to alice@example.com"},
                            {"subject", "mail dave@example.org"},
                            {"list", {"plain", "bob@example.net", 3}}};
  const core::Hash h = add_fact(m, testing::fact("alice", "emails", "alice@example.com")
                                       .namespace_("team")
                                       .user_id("carol")
                                       .extra_field("session_id", "s-alice@example.com")
                                       .extra_field("notes", notes));
  // The stored form is the baseline for the loop at the end, which finds any field changed by
  // mistake.
  auto raw = get_stored(m.store(), h);
  auto g = get(m.store(), h);
  ASSERT_TRUE(raw && g) << (g ? "" : g.error().to_string());
  EXPECT_EQ(g->hash, h) << "the address stays as decoded";
  EXPECT_EQ(g->get_str("subject"), "[PERSON_1]");
  // Both identity fields draw from one person counter: alice is 1 and carol is 2.
  EXPECT_EQ(g->get_str("user_id"), "[PERSON_2]");
  EXPECT_EQ(g->get_str("object"), "[EMAIL_1]");
  EXPECT_EQ(g->get_str("relation"), "emails");
  EXPECT_EQ(g->get_str("namespace"), "team");
  // The address inside session_id stays readable, because the field is structural at the top level
  // too.
  EXPECT_EQ(g->get_str("session_id"), "s-alice@example.com");
  const core::Json& out = *g->find("notes");
  EXPECT_EQ(out["run_id"], "run-alice@example.com") << "nested structural keys are never rewritten";
  // This is the address already seen in `object`, so it reuses [EMAIL_1]; one value has one token
  // across the whole grain.
  EXPECT_EQ(out["line"], "write to [EMAIL_1]");
  // Keys in order: "line", "list", "run_id", "subject".
  EXPECT_EQ(out["list"], (core::Json{"plain", "[EMAIL_2]", 3}));
  EXPECT_EQ(out["subject"], "mail [EMAIL_3]") << "a nested subject is text, not an identity";
  // Everything else is exactly as stored.
  for (const auto& [name, value] : raw->fields) {
    // These four fields were checked one by one above; every other field must equal its stored
    // value.
    if (name == "subject" || name == "user_id" || name == "object" || name == "notes") continue;
    EXPECT_EQ(g->fields.at(name), value) << name;
  }
}

TEST(EgressTransform, IdentitiesOfOneBatchAreKnownToItsScansAndShareOneSession) {
  TempMemory m;
  declare(m.store(), "team", R"({"mode":"egress"})");
  const core::Hash a = add_fact(m, testing::fact("alice", "knows", "bob").namespace_("team"));
  const core::Hash b = add_fact(m, testing::fact("bob", "likes", "tea").namespace_("team"));
  // The grains are fetched untransformed and passed to the exit together, so that both are handled
  // as one batch.
  std::vector<DeserializedGrain> grains;
  grains.push_back(*get_stored(m.store(), a));
  grains.push_back(*get_stored(m.store(), b));
  ASSERT_TRUE(egress_exit(m.store(), std::nullopt, grains));
  // alice and bob are numbered in one session. Bob gets the same token as the object of the first
  // grain and as the subject of the second, so the link between the two survives.
  EXPECT_EQ(grains[0].get_str("subject"), "[PERSON_1]");
  EXPECT_EQ(grains[0].get_str("object"), "[PERSON_2]") << "bob is a subject of this very batch";
  EXPECT_EQ(grains[1].get_str("subject"), "[PERSON_2]");
  EXPECT_EQ(grains[1].get_str("object"), "tea");
  // No namespace was passed to the exit, yet the recorded context names "team", the namespace of
  // the grains.
  ASSERT_TRUE(m.store().anon().last_context);
  EXPECT_EQ(m.store().anon().last_context->first, "team");
}

TEST(EgressTransform, ASubjectWrittenAfterTheOpenIsKnownAtOnce) {
  TempMemory m;
  declare(m.store(), "team", R"({"mode":"egress"})");
  add_person(m, "Zorblax Quen");
  // The name appears in free text and has no shape that marks it as a person, unlike an email
  // address; it is the earlier write that makes it known.
  core::Event note("met Zorblax Quen at noon");
  note.common().namespace_ = "team";
  note.common().created_at = 1700000000001;
  auto h = add(m.store(), note);
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  // Read alone: the subject's own grain is not part of this read.
  auto g = get(m.store(), *h);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  const std::string content(g->get_str("content").value_or(""));
  EXPECT_EQ(content.find("Zorblax"), std::string::npos) << content;
  // Only the start of the token is checked, since this test is about the name being recognised and
  // not about its number.
  EXPECT_NE(content.find("[PERSON_"), std::string::npos) << content;

  // Without a policy or the floor the write remembers nothing.
  add_person(m, "Mirel Ostvang", "open");
  EXPECT_FALSE(m.store().anon().known_identities.contains("open"));
}

TEST(EgressTransform, GrainsOfUnpolicedNamespacesAndUnengagedGatesAreUntouched) {
  TempMemory m;
  const core::Hash h = add_person(m, "alice", "open");
  // No policy has been declared at this point, so the gate leaves the read alone.
  EXPECT_EQ(subject_read(m, "alice", "open"), "alice");
  declare(m.store(), "team", R"({"mode":"egress"})");
  EXPECT_EQ(subject_read(m, "alice", "open"), "alice");
  EXPECT_EQ(get(m.store(), h)->get_str("subject"), "alice");

  // The floor anonymizes every namespace without a policy, and "off" ones.
  declare(m.store(), "off", R"({"mode":"off"})");
  add_person(m, "bob", "off");
  EXPECT_EQ(subject_read(m, "bob", "off"), "bob");
  // The floor is switched on after both grains were written and applies to the next read, so
  // stored data needs no change.
  m.store().anon().egress_floor = true;
  // alice in "open" and bob in "off" both become [PERSON_1]: numbering is not shared between
  // namespaces.
  EXPECT_EQ(subject_read(m, "alice", "open"), "[PERSON_1]");
  EXPECT_EQ(subject_read(m, "bob", "off"), "[PERSON_1]");
}

TEST(EgressScope, PersistentScopesKeepTokensAcrossReadsContextScopeStartsFresh) {
  struct Case {
    std::string scope;
    std::string alice_again;
    std::string bob;
  };
  // Under session scope the reads of alice, bob and alice give 1, 2, 1. Under context scope each
  // read starts again and gives 1, 1, 1, so there the same token can stand for different people.
  for (const Case& c : {Case{"session", "[PERSON_1]", "[PERSON_2]"}, Case{"context", "[PERSON_1]", "[PERSON_1]"}}) {
    TempMemory m;
    declare(m.store(), "team", R"({"mode":"egress","scope":")" + c.scope + R"("})");
    add_person(m, "alice");
    add_person(m, "bob");
    EXPECT_EQ(subject_read(m, "alice"), "[PERSON_1]") << c.scope;
    EXPECT_EQ(subject_read(m, "bob"), c.bob) << c.scope;
    EXPECT_EQ(subject_read(m, "alice"), c.alice_again) << c.scope;
    // Only the session scope leaves a session behind in the gate for the next read.
    EXPECT_EQ(m.store().anon().egress_sessions.contains("team"), c.scope == "session");
  }
}

TEST(EgressScope, PersistentSessionsAreTrimmedToTheirCapOldestFirst) {
  TempMemory m;
  const DeserializedGrain stored = *get_stored(m.store(), add_fact(m, testing::fact("p", "r", "o")));
  // A gate of its own is used, so egress_grains can be driven directly without writing thousands
  // of grains to the store.
  AnonGate gate;
  gate.policies["n"] = *core::anon::AnonPolicy::from_json(R"({"scope":"session"})");
  // One more grain than the cap allows, each with a different subject, so exactly one mapping has
  // to go.
  std::vector<DeserializedGrain> grains(kSessionMappingCap + 1, stored);
  for (std::size_t i = 0; i < grains.size(); ++i) {
    // With the copied fields removed, each grain holds a single identity and the token numbers
    // follow the loop index: p0 gets [PERSON_1].
    grains[i].fields.clear();
    grains[i].fields["subject"] = "p" + std::to_string(i);
  }
  ASSERT_TRUE(egress_grains(gate, "n", grains));
  // Trimming does not turn the counter back: the last grain has the number cap + 1 although only
  // cap mappings remain.
  EXPECT_EQ(grains.back().get_str("subject"), "[PERSON_" + std::to_string(kSessionMappingCap + 1) + "]");
  const auto& mapping = gate.egress_sessions.at("n").mapping();
  EXPECT_EQ(mapping.size(), kSessionMappingCap);
  EXPECT_FALSE(mapping.contains("[PERSON_1]"));
  EXPECT_TRUE(mapping.contains("[PERSON_2]"));
  // The known identities have a limit of their own, separate from the limit on token mappings.
  EXPECT_EQ(gate.known_identities.at("n").size(), kKnownIdentityCap);
}

TEST(EgressScope, MemoryScopeTokensAreValueDerivedAndNeedKeyMaterial) {
  TempMemory m(with_anon_key());
  declare(m.store(), "team", R"({"mode":"egress","scope":"memory"})");
  add_person(m, "alice");
  // The expected token is computed from the template, the key, the category and the value. No
  // counter takes part, so the order of reads cannot change it.
  const std::string token =
      core::anon::derived_token("[{CATEGORY}_{ID}]", m.store().anon().memory_key->bytes(), "person", "alice");
  EXPECT_EQ(subject_read(m, "alice"), token);
  m.reopen(with_anon_key());
  EXPECT_EQ(subject_read(m, "alice"), token) << "stable across opens with the same key";
  // Without key material there is nothing to derive tokens from, so the read fails instead of
  // falling back to numbered ones.
  m.reopen();
  EXPECT_EQ(read_error(m, "alice"),
            "VAL-E001: validation error: anonymization scope \"memory\" needs an encrypted memory");
}

TEST(EgressAudit, GrainsStayUnchangedButEveryDetectorMustAnswer) {
  TempMemory m;
  declare(m.store(), "team", R"({"mode":"audit","detectors":["tier0","ner"]})");
  const core::Hash h = add_fact(m, testing::fact("alice", "emails", "alice@example.com").namespace_("team"));
  EXPECT_THAT(read_error(m, "alice"),
              HasSubstr("anonymization policy demands detector \"ner\" but no such backend is installed"));

  auto failing = std::make_shared<ScriptedDetector>(true);
  m.store().anon().detectors["ner"] = failing;
  // An installed detector that fails makes the read fail too; audit does not skip it.
  EXPECT_EQ(read_error(m, "alice"), "VAL-E001: validation error: ner backend down");

  auto quiet = std::make_shared<ScriptedDetector>(false);
  m.store().anon().detectors["ner"] = quiet;
  auto g = get(m.store(), h);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  // Reading through the gate gives exactly the stored fields, though alice and her address were
  // both there to be found.
  EXPECT_EQ(g->fields, get_stored(m.store(), h)->fields);
  EXPECT_GE(quiet->calls, 3) << "the identity fields are scanned too in audit";
  // Audit made no tokens, so no context was recorded for them.
  EXPECT_FALSE(m.store().anon().last_context);

  // The same missing detector fails a pseudonymizing read as well.
  m.store().anon().detectors.clear();
  declare(m.store(), "team", R"({"mode":"egress","detectors":["tier0","ner"]})");
  EXPECT_THAT(read_error(m, "alice"), HasSubstr("demands detector \"ner\""));
}

TEST(EgressPolicyError, EveryEntryPointFailsWithTheStoredText) {
  TempMemory m;
  const core::Hash h = add_person(m, "alice", "fine");
  // The damaged policy row is written directly to the metadata, and it belongs to a namespace
  // other than the grain's.
  ASSERT_TRUE(m.store().meta_put("anon:broken", "{"));
  // The reload itself reports success and keeps the parse failure in policy_error; it is the reads
  // that fail afterwards.
  ASSERT_TRUE(reload_anon_policies(m.store()));
  const core::KelnoError expected = core::KelnoError::validation(*m.store().anon().policy_error);
  EXPECT_EQ(get(m.store(), h).error(), expected);
  EXPECT_EQ(recall(m.store(), "fine", "alice", std::nullopt, 10).error(), expected);
  auto one = *get_stored(m.store(), h);
  EXPECT_EQ(egress_one(m.store(), "fine", one).error(), expected);
  // A refused grain is left as it was, so the caller must check the result before using it.
  EXPECT_EQ(one.get_str("subject"), "alice");
  std::vector<DeserializedGrain> none;
  // Even an empty batch is refused: the stored error is checked whether or not there is anything
  // to transform.
  EXPECT_EQ(egress_exit(m.store(), std::nullopt, none).error(), expected);
}

constexpr std::string_view kVaultPolicy = R"({"mode":"egress","scope":"session","vault":true})";

TEST(EgressVault, NewMappingsAreSealedRowsThatReseedTheNextOpen) {
  TempMemory m(with_anon_key());
  declare(m.store(), "team", std::string(kVaultPolicy));
  add_person(m, "alice");
  EXPECT_EQ(subject_read(m, "alice"), "[PERSON_1]");
  // The row's key contains the namespace and the token in clear; the value behind the token is in
  // the sealed part.
  auto row = m.store().meta_get("vault:team:[PERSON_1]");
  ASSERT_TRUE(row && *row);
  auto parsed = core::parse_json(**row);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE((*parsed)["at"].is_number_integer());
  const std::string hex = (*parsed)["v"].get<std::string>();
  // Sealing adds 37 bytes and hex doubles the length: for "alice" that is 2 * (5 + 37) = 84
  // digits.
  EXPECT_EQ(hex.size(), 2 * (std::string("alice").size() + 37));
  EXPECT_TRUE(hex.starts_with(core::lower_hex("MGB-BLOB1")));
  EXPECT_THAT(**row, Not(HasSubstr("alice")));
  // The sealed bytes are stored as hex, so the name is looked for in its hex form too.
  EXPECT_THAT(**row, Not(HasSubstr(core::lower_hex("alice"))));
  EXPECT_THAT(m.store().anon().egress_sessions.at("team").fresh(), IsEmpty()) << "the flush took them";
  // Nothing new to write: a second read leaves the rows as they are.
  ASSERT_TRUE(m.store().meta_put("vault:team:[PERSON_1]", **row));
  EXPECT_EQ(subject_read(m, "alice"), "[PERSON_1]");
  EXPECT_EQ(*m.store().meta_get("vault:team:[PERSON_1]"), *row);

  // bob is written but not read before the reopen, so he has no token and the vault holds only
  // alice.
  add_person(m, "bob");
  m.reopen(with_anon_key());
  const auto& seeds = m.store().anon().vault_seeds.at("team");
  EXPECT_EQ(seeds, (std::vector<core::anon::TokenPair>{{"[PERSON_1]", "alice"}}));
  // bob is the first identity read in this session, yet gets number 2, because the seed already
  // holds number 1. Without the seeds he would be [PERSON_1], the token vaulted for alice.
  EXPECT_EQ(subject_read(m, "bob"), "[PERSON_2]") << "a new identity never reuses a vaulted token";
  EXPECT_EQ(subject_read(m, "alice"), "[PERSON_1]");
  EXPECT_FALSE(m.store().anon().vault_seeds.contains("team")) << "consumed by the first session";
  EXPECT_TRUE(m.store().meta_get("vault:team:[PERSON_2]")->has_value());
}

TEST(EgressVault, WithoutAVaultKeyRowsAreIgnoredAndMintingFails) {
  TempMemory m(with_anon_key());
  declare(m.store(), "team", std::string(kVaultPolicy));
  add_person(m, "alice");
  EXPECT_EQ(subject_read(m, "alice"), "[PERSON_1]");
  // Opening without the key succeeds and loads no seeds, although the row is still stored.
  m.reopen();
  EXPECT_TRUE(m.store().anon().vault_seeds.empty());
  // The read fails at the point where a new mapping has to be sealed, so no token is handed out
  // that the vault could not record.
  EXPECT_EQ(read_error(m, "alice"), "CRY-E001: crypto error: vault-enabled policy on a handle with no vault key");
  EXPECT_EQ(read_error(m, "alice"), "CRY-E001: crypto error: vault-enabled policy on a handle with no vault key")
      << "the unwritten mappings are still waiting for a flush";
}

TEST(EgressVault, ARowUnderAnotherKeyOrDamagedFailsTheReload) {
  TempMemory m(with_anon_key());
  declare(m.store(), "team", std::string(kVaultPolicy));
  declare(m.store(), "other", std::string(kVaultPolicy));
  add_person(m, "alice");
  EXPECT_EQ(subject_read(m, "alice"), "[PERSON_1]");
  // A validly sealed value is kept so that it can be copied under another row key.
  const std::string sealed = **m.store().meta_get("vault:team:[PERSON_1]");

  struct Case {
    std::string key;
    std::string value;
    std::string error_start;
  };
  // The first case moves alice's sealed value from "team" to "other". The handle's key is the
  // same, yet it does not open, so a sealed value is tied to the place it was written for. The
  // others are a row that is not JSON, one whose value is not hex, and one with no sealed value.
  const std::vector<Case> cases = {
      {"vault:other:[PERSON_1]", sealed, "CRY-E001: "},
      {"vault:other:[PERSON_1]", "not json", "VAL-E001: validation error: vault row vault:other:[PERSON_1] unreadable: "},
      {"vault:other:[PERSON_1]", R"({"v":"zz"})",
       "VAL-E001: validation error: vault row vault:other:[PERSON_1] not hex: Invalid character 'z' at position 0"},
      {"vault:other:[PERSON_1]", R"({"at":1})", "CRY-E001: "},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m.store().meta_put(c.key, c.value));
    auto reloaded = reload_anon_policies(m.store());
    ASSERT_FALSE(reloaded.has_value()) << c.value;
    EXPECT_TRUE(reloaded.error().to_string().starts_with(c.error_start)) << reloaded.error().to_string();
    // Each bad row is removed before the next case, as a single one left behind would make every
    // later reload fail.
    ASSERT_TRUE(m.store().meta_delete(c.key));
  }
  // alice's own row was there all along, so this also shows that the failures came from the added
  // rows.
  EXPECT_TRUE(reload_anon_policies(m.store()).has_value());
}

TEST(EgressVault, AReadOnlyHandleCannotMintVaultBoundTokens) {
  TempMemory m(with_anon_key());
  declare(m.store(), "team", std::string(kVaultPolicy));
  add_person(m, "alice");
  // Only alice is read while the handle can write, so bob has a grain but no vaulted token.
  add_person(m, "bob");
  EXPECT_EQ(subject_read(m, "alice"), "[PERSON_1]");
  KelnoOptions read_only = with_anon_key();
  read_only.read_only = true;
  m.reopen(read_only);
  EXPECT_EQ(subject_read(m, "alice"), "[PERSON_1]") << "a seeded token needs no write";
  // A token for bob would need a new vault row, which this handle cannot write, so the read fails
  // instead of returning an unrecorded token.
  EXPECT_THAT(read_error(m, "bob"), HasSubstr("STO-E004"));
}

}  // namespace
}  // namespace kelno::store
