/*
 * Pins how an anonymization policy is read from JSON, checked and written back, down to exact
 * error texts. Refusals come in two layers: malformed or misshapen JSON is reported with a
 * position, while a broken rule in well-formed input is reported without one. error_of flattens
 * both, and success, into one string so that a table can mix accepted and refused inputs. The last
 * tests skip JSON and look at how category names and action texts resolve to an Action.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/anon/anon_policy.hpp"

namespace kelno::core::anon {
namespace {

// term_sets, co_occurrence, vault, vault_ttl_days, because and known do not appear, so at their
// defaults they are left out, while the empty categories and custom_terms are still written.
// Member order matters because the comparison is on text.
constexpr std::string_view kDefaultWritten =
    R"({"mode":"egress","categories":{},"default_action":"pseudonym","custom_terms":[],"scope":"context",)"
    R"("placeholder":"[{CATEGORY}_{ID}]","min_confidence":0.5,"detectors":["tier0"]})";

std::string error_of(std::string_view json) {
  auto policy = AnonPolicy::from_json(json);
  if (policy) return "<ok>";
  return policy.error().to_string();
}

// The empty array works because a policy may also be given as a positional list, with missing
// elements taking their defaults.
TEST(AnonPolicyTest, EmptyObjectAndEmptyArrayReadAsTheDefault) {
  for (std::string_view text : {"{}", "[]", "  { }  "}) {
    auto policy = AnonPolicy::from_json(text);
    ASSERT_TRUE(policy) << text << ": " << policy.error().to_string();
    EXPECT_EQ(*policy, AnonPolicy{}) << text;
    EXPECT_EQ(policy->to_json(), kDefaultWritten);
  }
}

// The input lists categories out of order and leaves out two nested defaults, so the written text
// differs from it: email moves before person, within_chars 120 and category person are spelled
// out, and vault_ttl_days 30 becomes 30.0.
TEST(AnonPolicyTest, WrittenFormRoundTripsEveryMember) {
  const std::string text =
      R"({"mode":"both","categories":{"person":"redact","email":"mask"},"default_action":"generalize:year",)"
      R"("custom_terms":["Acme Corp"],"term_sets":{"project":["Falcon"]},)"
      R"("co_occurrence":[{"when":"date","near":"person","as_category":"dob"}],"scope":"session",)"
      R"("placeholder":"<{CATEGORY}#{ID}>","min_confidence":0.7,"detectors":["tier0","ner"],"vault":true,)"
      R"("vault_ttl_days":30,"because":"GDPR – art. 17","known":[{"value":"Ana Díaz"}]})";
  auto policy = AnonPolicy::from_json(text);
  ASSERT_TRUE(policy) << policy.error().to_string();
  EXPECT_EQ(policy->co_occurrence.at(0).within_chars, 120U);
  EXPECT_EQ(policy->known.at(0).category, "person");
  const std::string written = policy->to_json();
  EXPECT_EQ(written,
            R"({"mode":"both","categories":{"email":"mask","person":"redact"},"default_action":"generalize:year",)"
            R"("custom_terms":["Acme Corp"],"term_sets":{"project":["Falcon"]},"co_occurrence":[{"when":"date",)"
            R"("near":"person","within_chars":120,"as_category":"dob"}],"scope":"session",)"
            R"("placeholder":"<{CATEGORY}#{ID}>","min_confidence":0.7,"detectors":["tier0","ner"],)"
            R"("vault":true,"vault_ttl_days":30.0,"because":"GDPR – art. 17",)"
            R"("known":[{"value":"Ana Díaz","category":"person"}]})");
  auto again = AnonPolicy::from_json(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *policy);
}

// The nearest float to 0.7 is about 0.69999999, so printing it widened to double would give a long
// tail of digits. The writer has to choose the shortest decimal that reads back as the same float.
// Whole numbers keep a fraction, and negative zero keeps its sign.
TEST(AnonPolicyTest, MinConfidenceIsWrittenInShortestSinglePrecisionDigits) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {{"0.7", "0.7"}, {"1", "1.0"}, {"0", "0.0"}, {"0.1", "0.1"}, {"-0.0", "-0.0"}};
  for (const Case& c : cases) {
    auto policy = AnonPolicy::from_json(std::string(R"({"min_confidence":)") + std::string(c.in) + "}");
    ASSERT_TRUE(policy) << c.in << ": " << policy.error().to_string();
    // The comma ends the match right after the number; without it, 0.1 would also be found in
    // 0.10000000149.
    EXPECT_NE(policy->to_json().find(std::string("\"min_confidence\":") + std::string(c.out) + ","),
              std::string::npos)
        << c.in << " -> " << policy->to_json();
  }
}

// Unknown and repeated members of the policy are refused. The policy's own array form may be short
// but not longer than its 14 members, so the fifteenth element in the last row counts as trailing
// characters. A co_occurrence array of three elements is refused, because its distance has no
// default in that form.
TEST(AnonPolicyTest, ReadingErrorsCarryTheReaderMessageAndPosition) {
  struct Case {
    std::string_view json;
    std::string_view expected_prefix;
  } cases[] = {
      {R"({"min_confidance":0.5})",
       "VAL-E001: validation error: invalid anonymization policy: unknown field `min_confidance`, expected one of "
       "`mode`, `categories`, `default_action`, `custom_terms`, `term_sets`, `co_occurrence`, `scope`, "
       "`placeholder`, `min_confidence`, `detectors`, `vault`, `vault_ttl_days`, `because`, `known` at line 1"},
      {R"({"mode":"off","mode":"off"})", "VAL-E001: validation error: invalid anonymization policy: duplicate field `mode` at line 1"},
      {R"({"mode":null})", "VAL-E001: validation error: invalid anonymization policy: invalid type: null, expected a string at line 1"},
      {R"("egress")", "VAL-E001: validation error: invalid anonymization policy: invalid type: string \"egress\", expected struct AnonPolicy at line 1"},
      {R"({} x)", "VAL-E001: validation error: invalid anonymization policy: trailing characters at line 1"},
      {R"({"known":[{"category":"person"}]})", "VAL-E001: validation error: invalid anonymization policy: missing field `value` at line 1"},
      {R"({"known":[{"value":"Ana","value":"Bo"}]})", "VAL-E001: validation error: invalid anonymization policy: duplicate field `value` at line 1"},
      {R"({"known":[[]]})", "VAL-E001: validation error: invalid anonymization policy: invalid length 0, expected struct KnownIdentity with 2 elements at line 1"},
      {R"({"co_occurrence":[{"when":"a","near":"b"}]})", "VAL-E001: validation error: invalid anonymization policy: missing field `as_category` at line 1"},
      {R"({"co_occurrence":[["a","b",5]]})", "VAL-E001: validation error: invalid anonymization policy: invalid length 3, expected struct CoOccurrence with 4 elements at line 1"},
      {R"({"co_occurrence":[{"when":"a","near":"b","as_category":"c","within_chars":-1}]})", "VAL-E001: validation error: invalid anonymization policy: invalid value: integer `-1`, expected u64 at line 1"},
      {R"(["egress",{},"pseudonym",[],{},[],"context","[{CATEGORY}_{ID}]",0.5,["tier0"],false,null,null,[],1])", "VAL-E001: validation error: invalid anonymization policy: trailing characters at line 1"},
  };
  // Only the start is compared, so whatever follows the line number is not pinned.
  for (const Case& c : cases) {
    const std::string error = error_of(c.json);
    EXPECT_TRUE(error.starts_with(c.expected_prefix)) << c.json << "\n got: " << error;
  }
}

// Nested records are looser than the policy itself: extra and note are ignored, though an unknown
// top-level member is an error. Null means absent for these two optional members, while null for
// mode is refused.
TEST(AnonPolicyTest, LenientNestedRecordsAndNulls) {
  auto policy = AnonPolicy::from_json(
      R"({"because":null,"vault_ttl_days":null,"known":[{"value":"Ana","extra":1},["Bo Li","org"]],)"
      R"("co_occurrence":[{"when":"a","near":"b","as_category":"c","note":"x"},["d","e",0,"f"]],)"
      R"("categories":{"x":"mask","x":"redact"}})");
  ASSERT_TRUE(policy) << policy.error().to_string();
  EXPECT_FALSE(policy->because.has_value());
  EXPECT_FALSE(policy->vault_ttl_days.has_value());
  EXPECT_EQ(policy->known, (std::vector<KnownIdentity>{{"Ana", "person"}, {"Bo Li", "org"}}));
  // An explicit 0 is kept as a distance; only a missing within_chars becomes 120.
  EXPECT_EQ(policy->co_occurrence.at(1), (CoOccurrence{"d", "e", 0, "f"}));
  EXPECT_EQ(policy->categories.at("x"), "redact");  // the later member of a map wins
}

// Each input has the right JSON types, so a refusal here comes from the rules. 1e60 does not fit a
// float, yet it ends as a range error and not as a reading error. Some rules join members: a ttl
// needs vault, vault needs a scope other than context, and a colon in the placeholder is refused
// only together with vault, whose row keys use it as separator. A bad action text is wrapped, so
// its error code appears twice.
TEST(AnonPolicyTest, ValidationRulesInOrder) {
  const std::string p = "VAL-E001: validation error: invalid anonymization policy";
  struct Case {
    std::string_view json;
    std::string expected;  // "<ok>" or the whole display text
  } cases[] = {
      {R"({"mode":"Egress"})", p + ": unknown mode 'Egress' (expected off, egress, ingress, both, or audit)"},
      {R"({"scope":"global"})", p + ": unknown scope 'global' (expected context, session, or memory)"},
      {R"({"placeholder":"[{CATEGORY}]"})", p + ": placeholder template must contain {CATEGORY} and {ID}"},
      {R"({"min_confidence":1.01})", p + ": min_confidence must be within 0.0..=1.0"},
      {R"({"min_confidence":-0.1})", p + ": min_confidence must be within 0.0..=1.0"},
      {R"({"min_confidence":1e60})", p + ": min_confidence must be within 0.0..=1.0"},
      {R"({"min_confidence":1})", "<ok>"},
      {R"({"min_confidence":-0.0})", "<ok>"},
      {R"({"default_action":"generalize:week"})",
       p + " default_action: VAL-E001: validation error: unknown generalization 'generalize:week' (expected "
           "generalize:month, generalize:year, or generalize:decade)"},
      {R"({"categories":{"person":"Mask"}})",
       p + " for category 'person': VAL-E001: validation error: unknown anonymization action 'Mask' (expected "
           "pseudonym, mask, redact, generalize:<bucket>, or allow)"},
      {R"({"categories":{"":"mask"}})", p + ": empty category name"},
      {R"({"detectors":[]})", p + ": detectors must not be empty (use [\"tier0\"])"},
      {R"({"detectors":["tier0","NER"]})", p + ": unknown detector 'NER' (expected tier0, ner, or llm)"},
      {R"({"detectors":["ner","ner"]})", "<ok>"},
      {R"({"vault":true})",
       p + ": vault persistence needs scope \"session\" or \"memory\" \xE2\x80\x94 context-scope mappings are "
           "ephemeral by definition"},
      {R"({"vault_ttl_days":0})", p + ": vault_ttl_days needs vault: true"},
      {R"({"vault":true,"scope":"session","vault_ttl_days":0})", "<ok>"},
      {R"({"vault":true,"scope":"memory","vault_ttl_days":-1})",
       p + ": vault_ttl_days must be a non-negative, finite number"},
      {R"({"vault":true,"scope":"session","placeholder":"<{CATEGORY}:{ID}>"})",
       p + ": vault persistence needs a placeholder without ':' (vault rows are keyed \"vault:<ns>:<token>\")"},
      {R"({"scope":"session","placeholder":"<{CATEGORY}:{ID}>"})", "<ok>"},
      {R"({"custom_terms":["ok"," \u00a0 "]})", p + ": empty custom_terms entry"},
      {R"({"known":[{"value":"   "}]})", p + ": empty known[].value entry"},
      {R"({"known":[{"value":"Ana","category":" "}]})", p + ": empty known[].category entry"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.json), c.expected) << c.json;
}

// Assigning the fields directly skips the checks of from_json, so action texts that do not parse
// can get in. They must resolve to redact, the strictest action, so that a typo hides data instead
// of exposing it. Person has no entry and takes the default, which is why it is checked before
// default_action is overwritten.
TEST(AnonPolicyTest, ActionForIsCaseSensitiveAndFailsTowardRedact) {
  AnonPolicy policy;
  policy.categories["person"] = "redact";
  EXPECT_EQ(policy.action_for("person"), Action::redact());
  EXPECT_EQ(policy.action_for("Person"), Action::pseudonym());
  policy.categories["broken"] = "Mask";
  EXPECT_EQ(policy.action_for("broken"), Action::redact());
  policy.default_action = "nonsense";
  EXPECT_EQ(policy.action_for("anything"), Action::redact());
}

// The texts run from mildest to strictest, the order that also decides between overlapping spans
// in a scan. Neighbours may share a rank; only a drop fails.
TEST(AnonPolicyTest, ActionTextsRoundTripAndKeepStrictnessOrder) {
  const std::string_view texts[] = {"allow", "pseudonym", "generalize:month", "generalize:year",
                                    "generalize:decade", "mask", "redact"};
  int last = -1;
  for (std::string_view text : texts) {
    auto action = Action::parse(text);
    ASSERT_TRUE(action) << text;
    EXPECT_EQ(action->text(), text);
    EXPECT_GE(action->strictness(), last);
    last = action->strictness();
  }
  // Parsing does not trim, and generalize needs its bucket.
  EXPECT_FALSE(Action::parse(" mask"));
  EXPECT_FALSE(Action::parse("generalize"));
}

}  // namespace
}  // namespace kelno::core::anon
