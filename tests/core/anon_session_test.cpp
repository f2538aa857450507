/*
 * Covers the anonymizer that replaces found values with tokens and remembers which token stands
 * for which value. Tokens are numbered per category, or derived from the value with a key when the
 * scope is memory. State builds up over calls: the mapping, the list of fresh entries and the
 * counters, which keep running when entries are removed. The value actions, the HMAC and the
 * one-shot anonymize call are tested next to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/anon/hmac.hpp"
#include "core/anon/session_anonymizer.hpp"
#include "core/anon/value_actions.hpp"

namespace kelno::core::anon {
namespace {

SessionAnonymizer plain(AnonPolicy policy = {}) {
  auto a = SessionAnonymizer::create(std::move(policy));
  EXPECT_TRUE(a) << a.error().to_string();
  return std::move(*a);
}

TokenKey key_of(std::uint8_t fill) {
  TokenKey k;
  k.fill(fill);
  return k;
}

// Returns only the text of the result pair; a failure is recorded and gives an empty string.
std::string transform(SessionAnonymizer& a, std::string_view text) {
  auto out = a.transform_text_with(text, {}, {});
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? out->first : std::string();
}

TEST(AnonSessionTest, CounterTokensPerCategoryAndRepeatsReuseTheirToken) {
  AnonPolicy policy;
  policy.known = {{"Ana Diaz", "person"}};
  SessionAnonymizer a = plain(policy);
  EXPECT_EQ(transform(a, "Ana Diaz: a@x.io, b@x.io, a@x.io"), "[PERSON_1]: [EMAIL_1], [EMAIL_2], [EMAIL_1]");
  EXPECT_EQ(a.mapping(), (TokenMapping{{"[EMAIL_1]", "a@x.io"}, {"[EMAIL_2]", "b@x.io"}, {"[PERSON_1]", "Ana Diaz"}}));
  EXPECT_EQ(a.fresh().size(), 3U);
}

// The literal [EMAIL_1] in the input uses up number 1. Giving it to the address as well would make
// the way back put the address where the literal stood.
TEST(AnonSessionTest, PlaceholderShapedTextIsNeverReissued) {
  SessionAnonymizer a = plain();
  EXPECT_EQ(transform(a, "[EMAIL_1] wrote from a@x.io"), "[EMAIL_1] wrote from [EMAIL_2]");
}

// None of these three results can be turned back, so there is nothing to remember.
TEST(AnonSessionTest, ActionsOtherThanPseudonymLeaveNoMapping) {
  AnonPolicy policy;
  policy.categories = {{"email", "redact"}, {"phone", "mask"}, {"date", "generalize:month"}};
  SessionAnonymizer a = plain(policy);
  EXPECT_EQ(transform(a, "mail a@x.io, call 555-123-4567 on 1987-05-03"),
            "mail [REDACTED:EMAIL], call 5**-1**-4*** on 1987-05");
  EXPECT_TRUE(a.mapping().empty());
}

// Equal keys give equal tokens in separate instances, which counters could not promise; another
// key or value changes the token.
TEST(AnonSessionTest, KeyedTokensAreValueDerived) {
  AnonPolicy policy;
  policy.scope = "memory";
  EXPECT_FALSE(SessionAnonymizer::create(policy));
  auto a = SessionAnonymizer::create_keyed(policy, key_of(1));
  auto b = SessionAnonymizer::create_keyed(policy, key_of(1));
  auto c = SessionAnonymizer::create_keyed(policy, key_of(2));
  ASSERT_TRUE(a && b && c);
  const std::string ta = a->token_for("email", "a@x.io");
  EXPECT_EQ(ta, b->token_for("email", "a@x.io"));
  EXPECT_NE(ta, c->token_for("email", "a@x.io"));
  EXPECT_NE(ta, a->token_for("email", "b@x.io"));
  ASSERT_EQ(ta.size(), std::string("[EMAIL_12345678]").size());
  EXPECT_TRUE(ta.starts_with("[EMAIL_"));
  for (char ch : ta.substr(7, 8)) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << ta;
  // The identifier is HMAC-SHA-256 over category, 0x1E, value.
  const Mac256 mac = hmac_sha256(std::string(32, '\x01'), std::string("email\x1E" "a@x.io"));
  // The separator keeps category and value apart, as ab with c would otherwise hash like a with
  // bc. The literal is split after it because a hex escape takes in following hex digits, and a is
  // one. The identifier is the first four bytes, so eight digits and a terminator.
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3]);
  EXPECT_EQ(ta, std::string("[EMAIL_") + hex + "]");
}

TEST(AnonSessionTest, HmacMatchesTheStandardVector) {
  // RFC 4231 test case 2.
  const Mac256 mac = hmac_sha256("Jefe", "what do ya want for nothing?");
  char hex[65];
  // Each write ends with a terminator that the next one overwrites, hence 65 characters for 64
  // digits.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", mac[static_cast<std::size_t>(i)]);
  EXPECT_STREQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(AnonSessionTest, SeedEvictAndScrub) {
  SessionAnonymizer a = plain();
  // Seeding [PERSON_7] moves the person counter on, so the next new person gets 8. odd-token does
  // not fit the template, but its value is still found.
  a.seed({{"[PERSON_7]", "Ana"}, {"odd-token", "Bo"}});
  EXPECT_EQ(a.token_for("person", "Cy"), "[PERSON_8]");
  EXPECT_EQ(a.token_for("person", "Ana"), "[PERSON_7]");
  EXPECT_EQ(a.token_for("custom", "Bo"), "odd-token");
  EXPECT_EQ(a.fresh().size(), 1U);  // seeding is not fresh

  EXPECT_EQ(a.scrub_values({"nobody"}), 0U);
  // Scrubbing goes by value, returns how many entries went, and clears them from both mapping and
  // fresh.
  EXPECT_EQ(a.scrub_values({"Cy"}), 1U);
  EXPECT_TRUE(a.fresh().empty());
  EXPECT_FALSE(a.mapping().contains("[PERSON_8]"));

  a.evict_to(0);
  EXPECT_TRUE(a.mapping().empty());
  // Numbers 7 and 8 were handed out before, so reusing them could make older texts resolve to the
  // wrong person.
  EXPECT_EQ(a.token_for("person", "Ana"), "[PERSON_9]");  // counters continue after eviction
}

TEST(AnonSessionTest, EvictionDropsTheOldestFirst) {
  SessionAnonymizer a = plain();
  a.token_for("email", "1@x.io");
  a.token_for("email", "2@x.io");
  a.token_for("email", "3@x.io");
  // The argument is how many entries to keep, not how many to drop.
  a.evict_to(2);
  EXPECT_EQ(a.mapping(), (TokenMapping{{"[EMAIL_2]", "2@x.io"}, {"[EMAIL_3]", "3@x.io"}}));
}

// Characters other than ASCII letters and digits become one underscore each, so the two-byte é
// gives a single one.
TEST(AnonSessionTest, TemplatesAndCategoryUpperCasing) {
  AnonPolicy policy;
  policy.placeholder = "<<{ID}|{CATEGORY}>>";
  SessionAnonymizer a = plain(policy);
  EXPECT_EQ(a.token_for("credit_card", "4111"), "<<1|CREDIT_CARD>>");
  EXPECT_EQ(a.token_for("e-mail", "x"), "<<1|E_MAIL>>");
  EXPECT_EQ(a.token_for("café", "x"), "<<1|CAF_>>");
}

// A value that cannot be read for its bucket becomes a fixed marker, so the original does not slip
// through. Year accepts 1987-5-3, while Month wants two-digit parts and takes the middle one of
// 03/05/1987 as the month.
TEST(AnonSessionTest, ValueActions) {
  using B = GeneralizeBucket;
  struct Case {
    B bucket;
    std::string_view value;
    std::string_view expected;
  } cases[] = {
      {B::Decade, "1987", "1980s"},       {B::Decade, " 5 ", "00s"},
      {B::Decade, "12345", "[GENERALIZED:DATE]"}, {B::Decade, "1987-05-03", "[GENERALIZED:DATE]"},
      {B::Decade, "-5", "[GENERALIZED:DATE]"},    {B::Decade, "+", "[GENERALIZED:DATE]"},
      {B::Year, "03.05.1987", "1987"},    {B::Year, "1987-05-03T10:00", "1987"},
      {B::Month, "1987-05-03", "1987-05"}, {B::Month, "03/05/1987", "1987-05"},
      {B::Month, "1987-5-3", "[GENERALIZED:DATE]"}, {B::Year, "1987-5-3", "1987"},
      {B::Year, "May 1987", "[GENERALIZED:DATE]"},  {B::Year, "1/2/87", "[GENERALIZED:DATE]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(generalize_value(c.bucket, "date", c.value), c.expected) << c.value;
  }
  // Masking keeps the first character of each run of letters or digits and all punctuation. It
  // counts characters, not bytes, so José becomes J with three stars.
  EXPECT_EQ(mask_value(""), "");
  EXPECT_EQ(mask_value("--- ..."), "--- ...");
  EXPECT_EQ(mask_value("555-1234"), "5**-1***");
  EXPECT_EQ(mask_value("José Ñu"), "J*** Ñ*");
}

// The mapping id is stable for equal input and changes with the key, the value or the policy.
TEST(AnonSessionTest, OneShotAnonymizeAndMappingId) {
  AnonPolicy memory;
  memory.scope = "memory";
  auto refused = anonymize("a@x.io", memory, {}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "VAL-E001: validation error: anonymization scope \"memory\" needs a key (pass key_hex; value-derived "
            "tokens are keyed by design)");
  auto keyed = anonymize("a@x.io", memory, {}, std::string_view("k"));
  ASSERT_TRUE(keyed);
  EXPECT_NE(keyed->text, "[EMAIL_1]");

  AnonPolicy context;
  auto first = anonymize("mail a@x.io", context, {}, std::string_view("k"));
  auto second = anonymize("mail a@x.io", context, {}, std::string_view("k"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "mail [EMAIL_1]");  // a key alone does not make context tokens derived
  EXPECT_EQ(first->replaced, 1U);
  EXPECT_EQ(first->mapping_id.size(), 16U);
  EXPECT_EQ(first->mapping_id, second->mapping_id);
  auto other_key = anonymize("mail a@x.io", context, {}, std::string_view("j"));
  auto no_key = anonymize("mail a@x.io", context, {}, std::nullopt);
  auto other_value = anonymize("mail b@x.io", context, {}, std::string_view("k"));
  // Even because, a free-text note that leaves the replacement as it is, counts towards the id. It
  // is set only now because the calls above need the unchanged policy.
  context.because = "audit";
  auto other_policy = anonymize("mail a@x.io", context, {}, std::string_view("k"));
  for (const auto* o : {&other_key, &no_key, &other_value, &other_policy}) {
    ASSERT_TRUE(*o);
    EXPECT_NE((*o)->mapping_id, first->mapping_id);
  }
}

// Had the failed call left a trace, the literal or the address in its text would have used up
// number 1.
TEST(AnonSessionTest, FailedScanChangesNothing) {
  AnonPolicy policy;
  policy.detectors = {"tier0", "llm"};
  SessionAnonymizer a = plain(policy);
  EXPECT_FALSE(a.transform_text_with("[EMAIL_1] a@x.io", {}, {}));
  EXPECT_EQ(a.token_for("email", "b@x.io"), "[EMAIL_1]");
}

}  // namespace
}  // namespace kelno::core::anon
