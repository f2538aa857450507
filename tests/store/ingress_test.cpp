/*
 * Sends texts, identities and whole field sets through the ingress transforms of a temporary
 * memory and checks which values become placeholders. A test declares a policy for a namespace,
 * then transforms values in it; a namespace without an ingress policy yields an empty optional.
 * State builds up as a test runs, since an identity transformed once is recognized in later free
 * text, so the order of statements matters. Reopening the memory, with the same key, another or
 * none, separates what depends on the key from what the store keeps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/anon/session_anonymizer.hpp"
#include "gate_fixture.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/governance/anon_vault.hpp"
#include "store/governance/identity_fields.hpp"
#include "store/governance/ingress_fields.hpp"
#include "store/governance/ingress_transform.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::declare;
using testing::ScriptedDetector;
using testing::TempMemory;
using testing::with_anon_key;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// An empty optional means that ingress is off for the namespace; with ingress on, text that needs
// no change comes back as itself. A failed transform is reported and also returns empty, so the
// test carries on.
std::optional<std::string> text_in(TempMemory& m, std::string_view ns, std::string_view text) {
  auto r = ingress_transform_text(m.store(), ns, text);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(std::nullopt);
}

std::optional<std::string> identity_in(TempMemory& m, std::string_view ns, std::string_view value) {
  auto r = ingress_transform_identity(m.store(), ns, value);
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r.value_or(std::nullopt);
}

// Works out the expected placeholder without the transform, from the template, the key, the
// category and the value. It dereferences the key of the current handle, so the memory must have
// been opened with one.
std::string person(TempMemory& m, std::string_view value) {
  return core::anon::derived_token("[{CATEGORY}_{ID}]", m.store().anon().memory_key->bytes(), "person", value);
}

TEST(IngressGate, OffWithoutAnIngressPolicyAndOnlyForItsNamespace) {
  TempMemory m(with_anon_key());
  EXPECT_FALSE(ingress_active(m.store(), "a").value());
  EXPECT_EQ(text_in(m, "a", "mail ann@example.com"), std::nullopt);
  // A policy for egress alone leaves ingress off, even in its own namespace.
  declare(m.store(), "a", R"({"mode":"egress"})");
  EXPECT_FALSE(ingress_active(m.store(), "a").value());
  EXPECT_EQ(identity_in(m, "a", "ann"), std::nullopt);

  declare(m.store(), "a", R"({"mode":"ingress","scope":"memory"})");
  EXPECT_TRUE(ingress_active(m.store(), "a").value());
  EXPECT_FALSE(ingress_active(m.store(), "b").value());
  EXPECT_EQ(identity_in(m, "b", "ann"), std::nullopt);
  EXPECT_EQ(text_in(m, "b", "mail ann@example.com"), std::nullopt);

  // Kept in a variable so that it can be compared after the reopens, when person would use the new
  // handle's key.
  const std::string alias = person(m, "ann");
  EXPECT_EQ(identity_in(m, "a", "ann"), alias);
  EXPECT_EQ(identity_in(m, "a", "ann"), alias);
  EXPECT_EQ(m.store().anon().ingress_alias("a", "ann").value(), alias);
  // The identity is now known: free text naming it is caught without any
  // detector finding it.
  EXPECT_EQ(text_in(m, "a", "ann called"), alias + " called");
  auto mailed = text_in(m, "a", "mail ann@example.com");
  ASSERT_TRUE(mailed);
  EXPECT_THAT(*mailed, StartsWith("mail [EMAIL_"));
  // Ingress sessions are custody of this process, not egress mappings.
  EXPECT_THAT(m.store().anon().mappings().value(), IsEmpty());

  // Same key material, another open: the same placeholder.
  m.reopen(with_anon_key());
  EXPECT_EQ(identity_in(m, "a", "ann"), alias);
  // The token is derived from the key, so the same name gets another alias under another key.
  m.reopen(with_anon_key(9));
  EXPECT_NE(identity_in(m, "a", "ann"), alias);
}

TEST(IngressGate, FailuresFailTheTransform) {
  TempMemory m(with_anon_key());
  declare(m.store(), "a", R"({"mode":"both","scope":"memory","detectors":["tier0","ner"]})");
  // The policy names a detector this handle does not have.
  auto missing = ingress_transform_text(m.store(), "a", "hello");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().to_string(), HasSubstr("demands detector \"ner\""));
  // The name now resolves, so the failure moves from the lookup to the detector itself, whose own
  // message must come through.
  m.store().anon().detectors["ner"] = std::make_shared<ScriptedDetector>(true);
  auto failing = ingress_transform_text(m.store(), "a", "hello");
  ASSERT_FALSE(failing.has_value());
  EXPECT_THAT(failing.error().to_string(), HasSubstr("ner backend down"));

  // Without the key material it was declared with.
  m.reopen();
  auto keyless = ingress_transform_identity(m.store(), "a", "ann");
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().to_string(),
            "VAL-E001: validation error: anonymization mode \"ingress\" needs an encrypted memory (the value-derived "
            "token key is HKDF-derived from the page key)");
  EXPECT_THAT(anon_known_identities(m.store(), "a"), ElementsAre("ann")) << "remembered before the failure";

  // An unreadable row fails every namespace's ingress; the mapping lookup
  // still answers.
  ASSERT_TRUE(m.store().meta_put("anon:z", "not json"));
  // The reload succeeds in spite of the bad row; the error surfaces in the lookups that follow,
  // even for a namespace the row does not name.
  ASSERT_TRUE(reload_anon_policies(m.store()));
  auto closed = ingress_active(m.store(), "elsewhere");
  ASSERT_FALSE(closed.has_value());
  EXPECT_THAT(closed.error().to_string(), HasSubstr("anon:z policy row is unreadable"));
  EXPECT_FALSE(ingress_transform_text(m.store(), "elsewhere", "x").has_value());
  EXPECT_FALSE(anon_placeholder(m.store(), "elsewhere").has_value());
  EXPECT_TRUE(anon_mapping_for(m.store(), "elsewhere").has_value());
}

TEST(IngressVault, MappingsAreSealedAtOnceAndSeedTheNextOpen) {
  TempMemory m(with_anon_key());
  declare(m.store(), "a", R"({"mode":"ingress","scope":"memory","vault":true})");
  const std::string alias = person(m, "ann");
  EXPECT_EQ(identity_in(m, "a", "ann"), alias);
  // The transform alone wrote this row, with no flush called. Its key is compared as the bare
  // placeholder, without the prefix that was scanned for.
  auto rows = m.store().meta_scan(vault_row_prefix("a")).value();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows.front().first, alias);
  EXPECT_THAT(rows.front().second, StartsWith(R"({"at":)"));

  m.reopen(with_anon_key());
  // The session map is read with at, which throws if the namespace has no entry, so a transform
  // must run first. This text names nobody, so the mapping found next cannot come from it.
  EXPECT_EQ(text_in(m, "a", "no names here"), "no names here");
  EXPECT_EQ(m.store().anon().ingress_sessions.at("a").mapping().at(alias), "ann") << "seeded from the vault";

  // A failed flush fails the transform: the value is not handed back.
  KelnoOptions read_only = with_anon_key();
  read_only.read_only = true;
  m.reopen(read_only);
  // A name not transformed before needs a new vault row, and the read-only handle cannot write
  // one.
  auto refused = ingress_transform_identity(m.store(), "a", "bob");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "STO-E004");
}

TEST(IngressFields, IdentitiesTextAndStructureEachTakeTheirOwnPath) {
  TempMemory m(with_anon_key());
  declare(m.store(), "a", R"({"mode":"ingress","scope":"memory"})");
  // The fields that must stay untouched hold the same address that is replaced elsewhere, which
  // shows that they are skipped by name and not because nothing was found in them.
  const core::Json fields = core::Json::parse(R"({
    "subject": "ann", "user_id": 7, "observer": "bob",
    "relation": "ann@example.com", "derived_from": "ann@example.com", "session_id": "ann@example.com",
    "object": "mail ann@example.com",
    "context": {"note": ["ann@example.com", 3, null], "session_id": "ann@example.com",
                "deep": {"namespace": "ann@example.com", "text": "ann@example.com"}}})");
  EXPECT_EQ(ingress_fields(m.store(), "b", fields).value(), std::nullopt);
  auto out = ingress_fields(m.store(), "a", fields);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // Two layers: the outer result tells whether the transform failed, the inner optional whether
  // ingress applied to the namespace.
  ASSERT_TRUE(*out);
  const core::Json& got = **out;
  EXPECT_EQ(got["subject"], person(m, "ann"));
  EXPECT_EQ(got["observer"], person(m, "bob"));
  EXPECT_EQ(got["user_id"], 7);
  for (const char* untouched : {"relation", "derived_from", "session_id"}) EXPECT_EQ(got[untouched], fields[untouched]);
  EXPECT_THAT(got["object"].get<std::string>(), StartsWith("mail [EMAIL_"));
  // Strings are reached through arrays and nested objects, while the reserved keys session_id and
  // namespace are skipped at those depths too.
  const core::Json& context = got["context"];
  EXPECT_THAT(context["note"][0].get<std::string>(), StartsWith("[EMAIL_"));
  EXPECT_EQ(context["note"][1], 3);
  EXPECT_EQ(context["session_id"], "ann@example.com");
  EXPECT_EQ(context["deep"]["namespace"], "ann@example.com");
  EXPECT_THAT(context["deep"]["text"].get<std::string>(), StartsWith("[EMAIL_"));
  // Searched with its quotes, so it matches a whole value and not the start of the addresses left
  // in place.
  EXPECT_THAT(got.dump(), ::testing::Not(HasSubstr("\"ann\"")));
}

TEST(IngressLookups, PlaceholderAndMappingsOfANamespace) {
  TempMemory m;
  EXPECT_EQ(anon_placeholder(m.store(), "n").value(), std::nullopt);
  // With no policy declared, the floor alone supplies the default template; the policy declared
  // next overrides it.
  m.store().anon().egress_floor = true;
  EXPECT_EQ(anon_placeholder(m.store(), "n").value(), "[{CATEGORY}_{ID}]");
  declare(m.store(), "n", R"({"scope":"session","placeholder":"<{CATEGORY}-{ID}>"})");
  EXPECT_EQ(anon_placeholder(m.store(), "n").value(), "<{CATEGORY}-{ID}>");

  auto session = core::anon::SessionAnonymizer::create(core::anon::AnonPolicy{});
  (void)session->token_for("person", "ann");
  // Stores a copy taken while the session knows only ann. The original then learns bob and moves
  // into last_context, so the merged mapping must hold ann once, though both have her, and bob
  // from last_context.
  m.store().anon().egress_sessions.emplace("n", *session);
  (void)session->token_for("person", "bob");
  m.store().anon().last_context.emplace("n", std::move(*session));
  m.store().anon().egress_sessions.emplace("other", core::anon::SessionAnonymizer::create(core::anon::AnonPolicy{}).value());
  // Lives under another namespace, so zoe must not show up in the mapping of n.
  m.store().anon().egress_sessions.at("other").token_for("person", "zoe");
  const auto mapping = anon_mapping_for(m.store(), "n").value();
  EXPECT_EQ(mapping, (core::anon::TokenMapping{{"[PERSON_1]", "ann"}, {"[PERSON_2]", "bob"}}));
}

TEST(IdentityFields, OnlyStringIdentitiesInFieldOrder) {
  core::GrainFields fields;
  fields.emplace("observer", core::Json("obs"));
  fields.emplace("user_id", core::Json(42));
  fields.emplace("subject", core::Json("sub"));
  fields.emplace("object", core::Json("obj"));
  // The order is neither that of insertion, where observer came first, nor alphabetical. The
  // numeric user_id is dropped, and object is not an identity field.
  EXPECT_THAT(collect_identities(fields), ElementsAre("sub", "obs"));
  EXPECT_THAT(collect_identities(core::GrainFields{}), IsEmpty());
}

}  // namespace
}  // namespace kelno::store
