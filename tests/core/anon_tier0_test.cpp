#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/anon/tier0.hpp"

namespace kelno::core::anon {
namespace {

std::vector<Detection> scan0(std::string_view text, const std::vector<std::string>& custom = {},
                             const std::vector<std::string>& known = {}, const TermSets& sets = {}) {
  auto found = run_tier0(text, custom, known, sets);
  EXPECT_TRUE(found) << found.error().to_string();
  return found ? *found : std::vector<Detection>{};
}

// The matched texts of one detector id, in report order.
std::vector<std::string> hits(std::string_view text, std::string_view detector) {
  std::vector<std::string> out;
  for (const Detection& d : scan0(text)) {
    EXPECT_EQ(d.confidence, 1.0F);
    if (d.detector == detector) out.emplace_back(text.substr(d.start, d.end - d.start));
  }
  return out;
}

struct RuleCase {
  std::string_view text;
  std::string_view detector;
  std::vector<std::string> expected;
};

void run_cases(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    EXPECT_EQ(hits(c.text, c.detector), c.expected) << c.detector << " in: " << c.text;
  }
}

using V = std::vector<std::string>;

TEST(DetectTier0Test, ContactNetworkAndDateRules) {
  run_cases({
      {"mail ana.diaz+x@example.co.uk now", "tier0.email", V{"ana.diaz+x@example.co.uk"}},
      {"xana@example.comé", "tier0.email", V{}},  // a letter right after the span blocks it
      {"call +1 415 555 0100 today", "tier0.phone", V{"+1 415 555 0100", "415 555 0100"}},
      {"(415) 555-0100", "tier0.phone", V{"(415) 555-0100"}},
      {"on 2024-05-13 ok", "tier0.phone", V{}},  // a bare date shape is never a phone number
      {"12-34-56", "tier0.phone", V{}},          // fewer than seven digits
      {"host 10.0.0.1, and 192.168.1.20 up", "tier0.ipv4", V{"10.0.0.1", "192.168.1.20"}},
      {"see 10.0.0.1.", "tier0.ipv4", V{}},
      {"a 10.0.0.01 b 256.1.1.1 c 1.2.3.4.5", "tier0.ipv4", V{}},
      {"v6 2001:db8::1 and fe80:0:0:0:0:0:0:1 ok", "tier0.ipv6", V{"2001:db8::1", "fe80:0:0:0:0:0:0:1"}},
      // too few colons; two gaps; no decimal digit at all
      {"x 1:2:3 and 1::2::3 and abcd::ef", "tier0.ipv6", V{}},
      {"mac 00:1A:2b:3C:4d:5E here", "tier0.mac", V{"00:1A:2b:3C:4d:5E"}},
      {"mac 00-1A-2b-3C-4d-5E", "tier0.mac", V{"00-1A-2b-3C-4d-5E"}},
      {"x:00:1A:2b:3C:4d:5E y", "tier0.mac", V{}},
      {"00:1A:2b:3C:4d:5E:", "tier0.mac", V{}},
      {"get https://bob:pw@host.example/path?q=1 now", "tier0.url_userinfo",
       V{"https://bob:pw@host.example/path?q=1"}},
      {"https://host.example/a@b", "tier0.url_userinfo", V{}},
      {"d 2024-02-30 and 2024-13-01", "tier0.date", V{"2024-02-30"}},
      {"12/31/1999 31/12/99 13/13/2000", "tier0.date", V{"12/31/1999", "31/12/99"}},
  });
}

TEST(DetectTier0Test, IdentifierRulesWithChecksums) {
  run_cases({
      {"card 4111 1111 1111 1111 end", "tier0.credit_card", V{"4111 1111 1111 1111"}},
      {"card 4111 1111 1111 1112 end", "tier0.credit_card", V{}},
      {"card 4111  1111  1111  1111", "tier0.credit_card", V{}},
      {"card 4111-1111-1111-1111", "tier0.phone", V{"4111-1111-1111"}},
      {"iban GB82WEST12345698765432.", "tier0.iban", V{"GB82WEST12345698765432"}},
      {"iban GB83WEST12345698765432", "tier0.iban", V{}},
      {"iban gb82WEST12345698765432", "tier0.iban", V{}},
      {"nric S1234567D / s1234567d / S1234567d", "tier0.sg_nric", V{"S1234567D", "s1234567d", "S1234567d"}},
      {"nric S1234567E H1234567D", "tier0.sg_nric", V{}},
      {"eid 784-1234-1234567-2", "tier0.ae_eid", V{"784-1234-1234567-2"}},
      {"eid 784-1234-1234567-3", "tier0.ae_eid", V{}},
      {"gstin 27AAPFU0939F1ZV", "tier0.in_gstin", V{"27AAPFU0939F1ZV"}},
      {"gstin 00AAPFU0939F1ZB 39AAPFU0939F1ZQ 27AAPFU0939F1ZW", "tier0.in_gstin", V{}},
  });
}

TEST(DetectTier0Test, UsIdentifiersAndCueWindows) {
  const std::string gap(39, '.');  // with the blank after the cue: 40 bytes between cue and number
  run_cases({
      {"id 123-45-6789", "tier0.us_ssn", V{"123-45-6789"}},
      {"id 123-45-6789", "tier0.phone", V{"123-45-6789"}},
      {"666-45-6789 000-45-6789 123-00-6789 123-45-0000 900-45-6789", "tier0.us_ssn", V{}},
      {"my ssn is 123456789", "tier0.us_ssn", V{"123456789"}},
      {"123456789 is my ssn", "tier0.us_ssn", V{}},
      {"TIN: 123456789", "tier0.us_ssn", V{"123456789"}},
      {"ssn " + gap + "123456789", "tier0.us_ssn", V{"123456789"}},
      {"ssn " + gap + ".123456789", "tier0.us_ssn", V{}},  // 41 bytes
      {"itin 912-70-1234 and 912-88-1234", "tier0.us_itin", V{"912-70-1234", "912-88-1234"}},
      {"912-89-1234 912-93-1234", "tier0.us_itin", V{}},
      {"ITIN 912701234", "tier0.us_itin", V{"912701234"}},
      {"routing 011000015", "tier0.aba_routing", V{"011000015"}},
      {"number 011000015", "tier0.aba_routing", V{}},
      {"routing transit 021000021", "tier0.aba_routing", V{"021000021"}},
      {"routing 130000006", "tier0.aba_routing", V{}},
      {"PAN: ABCPE1234F", "tier0.in_pan", V{"ABCPE1234F"}},
      {"id ABCPE1234F", "tier0.in_pan", V{}},
      {"MRN 00123456", "tier0.mrn", V{"00123456"}},
      {"patient id: AB1234567", "tier0.mrn", V{"AB1234567"}},
      {"record AB1234567", "tier0.mrn", V{}},
  });
}

TEST(DetectTier0Test, SecretsAndKeywordValues) {
  const std::string digest(64, 'a');
  std::string mixed_digest = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
  run_cases({
      {"key sk-abcdefghijklmnop1234 end", "tier0.secret_prefix", V{"sk-abcdefghijklmnop1234"}},
      {"key AKIAABCDEFGHIJKLMNOP end", "tier0.secret_prefix", V{"AKIAABCDEFGHIJKLMNOP"}},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\nafter", "tier0.secret_pem",
       V{"-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----"}},
      {"x -----BEGIN PRIVATE KEY-----\nMIIB", "tier0.secret_pem", V{"-----BEGIN PRIVATE KEY-----\nMIIB"}},
      {"tok aB3dE5fG7hJ9kL1mN2pQ4rS6 end", "tier0.secret_entropy", V{"aB3dE5fG7hJ9kL1mN2pQ4rS6"}},
      {"h " + mixed_digest, "tier0.secret_entropy", V{}},
      {"tok abcdefghijklmnopqrstuvwx1234", "tier0.secret_entropy", V{}},  // no upper case
      {"tok ABCDEFGHIJKLMNOPQRSTUVWXyz", "tier0.secret_entropy", V{}},    // no digit
      {"your PIN is 4821.", "tier0.kw_pin", V{"4821"}},
      {"Passcode: 12345678", "tier0.kw_pin", V{"12345678"}},
      {"one-time code 993311", "tier0.kw_otp", V{"993311"}},
      {"password: hunter2!!.", "tier0.kw_password", V{"hunter2"}},
      {"password: ab!!", "tier0.kw_password", V{}},
      {"account no. 12-3456-78", "tier0.kw_account", V{"12-3456-78"}},
      {"account ABCDEF12", "tier0.kw_account", V{}},
  });
  EXPECT_EQ(hits("h " + digest, "tier0.secret_entropy"), V{});
}

TEST(DetectTier0Test, TermMatchersAreWholeWordCaseInsensitiveAndOrdered) {
  TermSets sets;
  sets["zeta"] = {"Falcon"};
  sets["alpha"] = {"Heron", "  "};
  const std::vector<Detection> found =
      scan0("Project FALCON and heron; Falconry. Ana Díaz, ÉLODIE met user:bob.",
            {"project falcon", "falcon"}, {"Ana Díaz", "  ", "xy", "user:bob", "k:ab", "élodie"}, sets);
  std::vector<std::string> got;
  const std::string_view text = "Project FALCON and heron; Falconry. Ana Díaz, ÉLODIE met user:bob.";
  for (const Detection& d : found) {
    got.push_back(d.detector + "/" + d.category + "/" + std::string(text.substr(d.start, d.end - d.start)));
  }
  EXPECT_EQ(got, (V{"tier0.dictionary/custom/Project FALCON", "tier0.dictionary/custom/FALCON",
                    "tier0.term_set/alpha/heron", "tier0.term_set/zeta/FALCON",
                    "tier0.known_identity/person/Ana Díaz", "tier0.known_identity/person/user:bob",
                    "tier0.known_identity/person/bob", "tier0.known_identity/person/ÉLODIE"}));
}

// ASCII texts take a plain case-insensitive search; any other text the
// regex. Both must find the same spans, so the same text with a non-ASCII
// tail (past a space) must report what the ASCII text reports.
TEST(DetectTier0Test, AsciiTermSearchFindsWhatTheRegexFinds) {
  struct Case {
    std::string text;
    std::string term;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"ann Ann ANN annann ann.", "ann", 4},   {"aaaa aaa aAa", "aaa", 2},
      {"x a.b a-b (a.b)", "a.b", 2},
      {"Mary-Jane, mary jane; MARY JANE", "mary jane", 2}, {"nothing here", "absent", 0},
  };
  for (const Case& c : cases) {
    auto spans = [&](const std::string& text) {
      std::vector<std::pair<std::size_t, std::size_t>> out;
      for (const Detection& d : scan0(text, {}, {c.term})) {
        if (d.detector == "tier0.known_identity") out.emplace_back(d.start, d.end);
      }
      return out;
    };
    const auto ascii = spans(c.text);
    EXPECT_EQ(ascii.size(), c.expected) << c.text;
    EXPECT_EQ(ascii, spans(c.text + " \u00e9")) << c.text;
  }
  // Outside ASCII, case folding reaches further than ASCII letters.
  EXPECT_EQ(scan0("\u212Aate came", {}, {"kate"}).size(), 1U);
}

TEST(DetectTier0Test, EmptyTextAndRegexMetacharactersInTerms) {
  EXPECT_TRUE(scan0("").empty());
  const std::vector<Detection> found = scan0("cost (a+b)* here, a.b not", {"(a+b)*", "a.b"});
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].start, 5U);
  EXPECT_EQ(found[1].start, 18U);
}

TEST(DetectTier0Test, BoundaryRuleUsesUnicodeLettersAndDigits) {
  struct Case {
    std::string_view text;
    std::size_t start, end;
    bool ok;
  } cases[] = {
      {"abc", 0, 3, true},   {"xabc", 1, 4, false}, {"abcé", 0, 3, false}, {"_abc_", 1, 4, true},
      {"٣abc", 2, 5, false},  // an Arabic-Indic digit blocks
      {"½abc", 2, 5, false},  // so does a vulgar fraction (No)
      {"-abc.", 1, 4, true},
  };
  for (const Case& c : cases) EXPECT_EQ(boundary_ok(c.text, c.start, c.end), c.ok) << c.text;
}

TEST(DetectTier0Test, ValidatedCategories) {
  for (std::string_view c : {"email", "credit_card", "iban", "in_pan", "url_userinfo"}) {
    EXPECT_TRUE(category_is_validated(c)) << c;
  }
  for (std::string_view c : {"phone", "date", "mrn", "secret", "custom", "person", "Email"}) {
    EXPECT_FALSE(category_is_validated(c)) << c;
  }
}

TEST(DetectTier0Test, PathologicalInputStaysBounded) {
  // Long runs that every pattern touches must neither crash nor hang.
  std::string text(200000, '1');
  text += std::string(100000, ':') + std::string(100000, 'a');
  auto found = run_tier0(text, {}, {}, {});
  ASSERT_TRUE(found);
}

TEST(DetectTier0Test, ConcurrentScansShareTheCompiledRules) {
  // The first use compiles each rule once; threads arriving together must
  // wait for it and then search with their own scratch space.
  const std::string text = "ana@example.com, ssn 123456789, card 4111 1111 1111 1111, PIN 4821, 10.0.0.1 ";
  std::string big;
  for (int i = 0; i < 50; ++i) big += text;
  const std::vector<Detection> expected = scan0(big);
  ASSERT_EQ(expected.size(), 50U * 5U);  // email, us_ssn, credit_card, pin, ipv4
  std::vector<std::vector<Detection>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&big, &result] {
      for (int round = 0; round < 20; ++round) {
        auto found = run_tier0(big, {}, {}, {});
        if (found) result = std::move(*found);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace kelno::core::anon
