// The identifier rules of tier 0: payment, bank, national and medical
// numbers. Each finds candidates with a fixed pattern and keeps only those
// that pass a checksum, a range check or a nearby cue word.
#include <cstdint>
#include <optional>

#include "core/anon/rule_regex.hpp"
#include "core/anon/tier0.hpp"
#include "core/anon/tier0_internal.hpp"

namespace kelno::core::anon::tier0 {
namespace {

// Defines an accessor around a function-local static, so a pattern is compiled on the first call,
// with thread-safe initialization, and the same object is reused afterwards.
#define KELNO_RULE_REGEX(name, pattern) \
  const RuleRegex& name() {             \
    static const RuleRegex re(pattern); \
    return re;                          \
  }

// The first digit plus 12 to 18 more gives 13 to 19 digits, with at most one space or hyphen
// between neighbours. Like the other candidate patterns here it carries no edge condition; the
// detectors apply boundary_ok themselves.
KELNO_RULE_REGEX(card_re, R"([0-9](?:[ \-]?[0-9]){12,18})")
KELNO_RULE_REGEX(iban_re, R"([A-Z]{2}[0-9]{2}[A-Za-z0-9]{11,30})")
KELNO_RULE_REGEX(nric_re, R"([STFGMstfgm][0-9]{7}[A-Za-z])")
KELNO_RULE_REGEX(eid_re, R"(784[- ]?[0-9]{4}[- ]?[0-9]{7}[- ]?[0-9])")
KELNO_RULE_REGEX(ssn_sep, R"([0-9]{3}[- ][0-9]{2}[- ][0-9]{4})")
KELNO_RULE_REGEX(ssn_bare, R"([0-9]{9})")
KELNO_RULE_REGEX(ssn_cue, R"((?i)\b(ssn|ss#|social security (number|no\.?)|soc sec|taxpayer id|tin)\b)")
KELNO_RULE_REGEX(itin_sep, R"(9[0-9]{2}[- ][0-9]{2}[- ][0-9]{4})")
KELNO_RULE_REGEX(itin_bare, R"(9[0-9]{8})")
KELNO_RULE_REGEX(itin_cue, R"((?i)\b(itin|individual taxpayer identification( number)?)\b)")
KELNO_RULE_REGEX(aba_cue, R"((?i)\b(routing|aba|rtn|routing transit)\b)")
KELNO_RULE_REGEX(aba_num, R"([0-9]{9})")
KELNO_RULE_REGEX(gstin_re, R"([0-9]{2}[A-Za-z]{5}[0-9]{4}[A-Za-z][1-9A-Za-z][Zz][0-9A-Za-z])")
KELNO_RULE_REGEX(pan_cue, R"((?i)\b(permanent account number|income tax pan|pan no\.?|pan)\b)")
KELNO_RULE_REGEX(pan_num, R"([A-Za-z]{3}[PCHFATBLJGpchfatbljg][A-Za-z][0-9]{4}[A-Za-z])")
KELNO_RULE_REGEX(mrn_cue,
                 R"((?i)\b(mrn|medical record (no\.?|number)|patient (id|number)|chart (no\.?|number)|hospital number)\b)")
KELNO_RULE_REGEX(mrn_num, R"([A-Za-z]{0,3}[0-9]{6,12})")
#undef KELNO_RULE_REGEX

struct UsGroups {
  std::uint32_t area;
  std::uint32_t group;
  std::uint32_t serial;
};

// Drops separators first, so "912-70-1234" and "912701234" both become area 912, group 70, serial
// 1234. Any digit count other than nine yields nullopt, which both group checks treat as a
// rejection.
std::optional<UsGroups> us_id_groups(std::string_view candidate) {
  const std::string d = ascii_digits(candidate);
  if (d.size() != 9) return std::nullopt;
  const auto num = [&](std::size_t from, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + static_cast<std::uint32_t>(d[i] - '0');
    return v;
  };
  return UsGroups{num(0, 3), num(3, 2), num(5, 4)};
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Digits map to 0..9 and letters of either case to 10..35; -1 marks any other byte.
int base36(char c) {
  c = ascii_upper(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// Moves the country code and check digits to the end, then reads the result as one long decimal
// number modulo 97. Needs at least four bytes, all ASCII letters or digits, which iban_re ensures.
bool iban_ok(std::string_view hit) {
  const std::string rotated = std::string(hit.substr(4)) + std::string(hit.substr(0, 4));
  std::uint32_t r = 0;
  for (char c : rotated) {
    if (c >= '0' && c <= '9') {
      r = (10 * r + static_cast<std::uint32_t>(c - '0')) % 97;
    } else {
      // A letter stands for two decimal digits, hence the factor 100: remainder 5 followed by B
      // (11) gives 511 % 97 = 26. Reducing at every step keeps r below 97, so the product cannot
      // overflow.
      r = (100 * r + static_cast<std::uint32_t>(base36(c))) % 97;
    }
  }
  return r == 1;
}

// Weighted digit sum modulo 11, used as an index into a letter table. For S1234567D the sum is
// 2+14+18+20+20+18+14 = 106, 106 % 11 = 7, and entry 7 of the S table is D. T shares that table
// but adds 4 first, as G does with the table of F.
bool nric_ok(std::string_view hit) {
  if (hit.size() != 9) return false;
  static constexpr int kWeights[] = {2, 7, 6, 5, 4, 3, 2};
  const char prefix = ascii_upper(hit[0]);
  int sum = 0;
  for (int i = 0; i < 7; ++i) sum += kWeights[i] * (hit[static_cast<std::size_t>(i) + 1] - '0');
  std::string_view table;
  switch (prefix) {
    case 'S':
      table = "JZIHGFEDCBA";
      break;
    case 'T':
      sum += 4;
      table = "JZIHGFEDCBA";
      break;
    case 'F':
      table = "XWUTRQPNMLK";
      break;
    case 'G':
      sum += 4;
      table = "XWUTRQPNMLK";
      break;
    case 'M':
      sum += 3;
      table = "KLJNPQRTUWX";
      break;
    // nric_re admits no other prefix; returning here keeps an empty table from being indexed.
    default:
      return false;
  }
  return table[static_cast<std::size_t>(sum % 11)] == ascii_upper(hit[8]);
}

// Checks the leading state code, then a base-36 check character computed over the first 14
// characters.
bool gstin_ok(std::string_view hit) {
  if (hit.size() != 15) return false;
  const int state = (hit[0] - '0') * 10 + (hit[1] - '0');
  if (!((state >= 1 && state <= 38) || state == 97 || state == 99)) return false;
  int sum = 0;
  for (std::size_t i = 0; i < 14; ++i) {
    const int value = base36(hit[i]);
    if (value < 0) return false;
    const int p = value * (i % 2 == 0 ? 1 : 2);
    // Odd indexes count double, and the two base-36 digits of the product are added: Z (35)
    // doubled is 70, which contributes 1 + 34 = 35.
    sum += p / 36 + p % 36;
  }
  static constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The outer modulo matters when sum is a multiple of 36: 36 - 0 would otherwise index one past
  // the last character.
  return kChars[static_cast<std::size_t>((36 - sum % 36) % 36)] == ascii_upper(hit[14]);
}

// Reads nine bytes without a length check, so the caller must pass exactly nine digits, as aba_num
// does. Weights 3, 7, 1 repeat: 123456780 has the allowed prefix 12 and gives 36 + 105 + 9 = 150,
// a multiple of 10.
bool aba_ok(std::string_view hit) {
  int d[9];
  for (int i = 0; i < 9; ++i) d[i] = hit[static_cast<std::size_t>(i)] - '0';
  const int prefix = d[0] * 10 + d[1];
  if (!((prefix <= 12) || (prefix >= 21 && prefix <= 32) || (prefix >= 61 && prefix <= 72) || prefix == 80)) {
    return false;
  }
  return (3 * (d[0] + d[3] + d[6]) + 7 * (d[1] + d[4] + d[7]) + (d[2] + d[5] + d[8])) % 10 == 0;
}

std::string_view slice(std::string_view text, const RegexMatch& m) { return text.substr(m.start, m.end - m.start); }

// A cue-gated candidate pattern: nothing is searched when the cue never
// occurs in the text.
template <class Check>
void cue_gated(std::string_view text, const RuleRegex& cue, const RuleRegex& candidate, Check&& check) {
  // Collected once per call, so candidates are compared with stored offsets instead of searching
  // the text for cues again.
  const std::vector<std::size_t> ends = cue_ends(text, cue);
  if (ends.empty()) return;
  candidate.for_each(text, [&](const RegexMatch& m) {
    // The cue has to come first: "ssn 123456789" can be admitted, while a number followed by its
    // cue is not.
    if (cue_admits(ends, m.start)) check(m);
  });
}

// Areas 900 and up are refused here and required by itin_groups_ok, so the same nine digits never
// pass both checks.
bool ssn_groups_ok(std::string_view hit) {
  const auto g = us_id_groups(hit);
  return g && g->area >= 1 && g->area <= 899 && g->area != 666 && g->group != 0 && g->serial != 0;
}

// Within areas 900 to 999 the group decides: 70 passes, while 66 to 69, 89 and 93 fall in the gaps
// between the ranges.
bool itin_groups_ok(std::string_view hit) {
  const auto g = us_id_groups(hit);
  if (!g || g->area < 900 || g->area > 999) return false;
  const std::uint32_t x = g->group;
  return (x >= 50 && x <= 65) || (x >= 70 && x <= 88) || (x >= 90 && x <= 92) || (x >= 94 && x <= 99);
}

}  // namespace

// Walks from the right and doubles every second digit. Subtracting 9 equals adding the two digits
// of the product: 8 becomes 16, then 7. An empty string sums to 0 and passes, so callers must
// check the length themselves.
bool luhn_ok(std::string_view digits) {
  int sum = 0;
  bool doubled = false;
  for (std::size_t i = digits.size(); i > 0; --i) {
    int d = digits[i - 1] - '0';
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

// In a run of 20 or more digits the match stops after 19 and the next digit fails boundary_ok, so
// no part of a longer number is reported.
void detect_credit_card(std::string_view text, std::vector<Detection>& out) {
  card_re().for_each(text, [&](const RegexMatch& m) {
    const std::string digits = ascii_digits(slice(text, m));
    if (digits.size() < 13 || digits.size() > 19 || !luhn_ok(digits)) return;
    if (boundary_ok(text, m.start, m.end)) push(out, m.start, m.end, "credit_card", "tier0.credit_card");
  });
}

void detect_iban(std::string_view text, std::vector<Detection>& out) {
  iban_re().for_each(text, [&](const RegexMatch& m) {
    if (boundary_ok(text, m.start, m.end) && iban_ok(slice(text, m))) {
      push(out, m.start, m.end, "iban", "tier0.iban");
    }
  });
}

void detect_sg_nric(std::string_view text, std::vector<Detection>& out) {
  nric_re().for_each(text, [&](const RegexMatch& m) {
    if (boundary_ok(text, m.start, m.end) && nric_ok(slice(text, m))) {
      push(out, m.start, m.end, "sg_nric", "tier0.sg_nric");
    }
  });
}

// The fixed 784 prefix belongs to the number and enters the Luhn sum with the other twelve digits.
void detect_ae_eid(std::string_view text, std::vector<Detection>& out) {
  eid_re().for_each(text, [&](const RegexMatch& m) {
    const std::string digits = ascii_digits(slice(text, m));
    if (digits.size() != 15 || !boundary_ok(text, m.start, m.end) || !luhn_ok(digits)) return;
    push(out, m.start, m.end, "ae_eid", "tier0.ae_eid");
  });
}

// Separated numbers are accepted without a cue, whereas nine bare digits need one nearby. The two
// patterns cannot match the same span, so nothing is reported twice, but bare hits follow all
// separated ones in `out`, whatever their place in the text.
void detect_us_ssn(std::string_view text, std::vector<Detection>& out) {
  const auto check = [&](const RegexMatch& m) {
    if (boundary_ok(text, m.start, m.end) && ssn_groups_ok(slice(text, m))) {
      push(out, m.start, m.end, "us_ssn", "tier0.us_ssn");
    }
  };
  ssn_sep().for_each(text, check);
  cue_gated(text, ssn_cue(), ssn_bare(), check);
}

// Works in the same two passes as detect_us_ssn, with its own cues and group ranges.
void detect_us_itin(std::string_view text, std::vector<Detection>& out) {
  const auto check = [&](const RegexMatch& m) {
    if (boundary_ok(text, m.start, m.end) && itin_groups_ok(slice(text, m))) {
      push(out, m.start, m.end, "us_itin", "tier0.us_itin");
    }
  };
  itin_sep().for_each(text, check);
  cue_gated(text, itin_cue(), itin_bare(), check);
}

// Nine bare digits may also satisfy the SSN rule; with cues for both nearby, the same span is
// reported under both categories.
void detect_aba_routing(std::string_view text, std::vector<Detection>& out) {
  cue_gated(text, aba_cue(), aba_num(), [&](const RegexMatch& m) {
    if (boundary_ok(text, m.start, m.end) && aba_ok(slice(text, m))) {
      push(out, m.start, m.end, "aba_routing", "tier0.aba_routing");
    }
  });
}

void detect_in_gstin(std::string_view text, std::vector<Detection>& out) {
  gstin_re().for_each(text, [&](const RegexMatch& m) {
    if (boundary_ok(text, m.start, m.end) && gstin_ok(slice(text, m))) {
      push(out, m.start, m.end, "in_gstin", "tier0.in_gstin");
    }
  });
}

// No checksum backs this rule, so it rests on the cue, the restricted fourth letter and the
// boundaries. The similar ten characters inside a GSTIN are refused because a digit precedes them.
void detect_in_pan(std::string_view text, std::vector<Detection>& out) {
  cue_gated(text, pan_cue(), pan_num(), [&](const RegexMatch& m) {
    if (boundary_ok(text, m.start, m.end)) push(out, m.start, m.end, "in_pan", "tier0.in_pan");
  });
}

// The loosest shape here, held back by cue and boundaries alone. In "MRN: AB123456" the hit covers
// AB123456 without the cue.
void detect_mrn(std::string_view text, std::vector<Detection>& out) {
  cue_gated(text, mrn_cue(), mrn_num(), [&](const RegexMatch& m) {
    if (boundary_ok(text, m.start, m.end)) push(out, m.start, m.end, "mrn", "tier0.mrn");
  });
}

}  // namespace kelno::core::anon::tier0
