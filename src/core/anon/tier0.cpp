/*
 * Finds sensitive spans with built-in patterns and with literal term lists, without outside
 * detectors. run_tier0 checks the text's encoding once, because the pattern engine does not, and
 * then passes the same output vector through each rule and each term list. A pattern usually gives
 * only a candidate; the detector around it then checks number ranges, digit counts or neighbouring
 * characters before reporting it. Detectors work independently, so one piece of text can be
 * reported several times, and overlaps are left to the caller. Offsets are bytes into the text
 * that was passed in.
 */
#include "core/anon/tier0.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/anon/anon_text.hpp"
#include "core/anon/rule_regex.hpp"
#include "core/anon/tier0_internal.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core::anon {
namespace tier0 {
namespace {

// Each pattern is compiled on first use, exactly once per process; the
// compiled code is read-only and shared by every thread.
#define KELNO_RULE_REGEX(name, pattern)   \
  const RuleRegex& name() {               \
    static const RuleRegex re(pattern);   \
    return re;                            \
  }

KELNO_RULE_REGEX(email_re, R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})")
KELNO_RULE_REGEX(phone_intl, R"(\+[1-9][0-9 ().\-]{5,18}[0-9])")
KELNO_RULE_REGEX(phone_nanp, R"(\(?[0-9]{3}\)?[ .\-][0-9]{3}[ .\-][0-9]{4})")
KELNO_RULE_REGEX(phone_dashed, R"([0-9]{2,4}-[0-9]{2,4}-[0-9]{2,8})")
KELNO_RULE_REGEX(phone_iso_shape, R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)")
KELNO_RULE_REGEX(ipv4_re, R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})")
KELNO_RULE_REGEX(ipv6_re, R"([0-9A-Fa-f:]{4,45})")
KELNO_RULE_REGEX(mac_re, R"(([0-9A-Fa-f]{2}[:\-]){5}[0-9A-Fa-f]{2})")
KELNO_RULE_REGEX(url_userinfo_re, R"([A-Za-z][A-Za-z0-9+.\-]*://[^/\s@]+@[^\s]+)")
KELNO_RULE_REGEX(date_iso, R"([0-9]{4}-[0-9]{2}-[0-9]{2})")
KELNO_RULE_REGEX(date_slash, R"([0-9]{1,2}/[0-9]{1,2}/[0-9]{2,4})")

// Seven vendor token shapes, tried in this order: model-provider secret key,
// payment-provider live secret key, cloud access-key id, code-hosting access
// token, code-hosting fine-grained token, team-chat token, cloud API key.
KELNO_RULE_REGEX(secret_prefixed,
                 R"(sk-[A-Za-z0-9_\-]{16,}|sk_live_[A-Za-z0-9]{8,}|AKIA[A-Z0-9]{16})"
                 R"(|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})"
                 R"(|xox[baprs]-[A-Za-z0-9\-]{10,}|AIza[A-Za-z0-9_\-]{30,})")
// A private-key block up to its first end line, or to the end of the text.
KELNO_RULE_REGEX(secret_pem,
                 R"((?s:-----BEGIN [A-Z ]*PRIVATE KEY-----.*?(?:-----END [A-Z ]*PRIVATE KEY-----|\z)))")
KELNO_RULE_REGEX(secret_entropy, R"([A-Za-z0-9+/=_\-]{24,})")

#define KELNO_KW_SEP R"((?:\s|is|was|are|be|my|the|your|number|no\.?|code|:|=|#|"|'))"
KELNO_RULE_REGEX(kw_pin, R"((?i)\b(?:pin|passcode))" KELNO_KW_SEP R"({0,6}([0-9]{4,8})\b)")
KELNO_RULE_REGEX(kw_otp, R"((?i)\b(?:otp|one[ \-]time (?:code|password)))" KELNO_KW_SEP
                         R"({0,6}([0-9]{4,10})\b)")
KELNO_RULE_REGEX(kw_password, R"((?i)\b(?:password|passphrase|pwd))" KELNO_KW_SEP R"({0,6}([^\s"']{4,64}))")
KELNO_RULE_REGEX(kw_account, R"((?i)\b(?:account|acct\.?))" KELNO_KW_SEP R"({0,6}([A-Za-z0-9\-]{6,20})\b)")
#undef KELNO_KW_SEP
#undef KELNO_RULE_REGEX

std::size_t count_ascii_digits(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (c >= '0' && c <= '9') ? 1 : 0;
  return n;
}

// Unsigned decimal of an all-digit text; false on anything else or overflow.
bool read_decimal(std::string_view text, std::uint64_t& value) {
  // Eighteen decimal digits always fit in 64 bits, so the loop needs no overflow check. On failure
  // `value` may hold a partial number and must not be used.
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Accepts exactly four decimal parts of 0 to 255. An empty part, as after a trailing dot, fails in
// read_decimal.
bool parses_as_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    std::uint64_t value = 0;
    if (part.size() > 3 || !read_decimal(part, value) || value > 255) return false;
    // A lone "0" is fine, but a leading zero as in "01" is refused.
    if (part.size() > 1 && part[0] == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Groups of 1..4 hex digits separated by single colons; -1 when malformed.
int hex_groups(std::string_view text) {
  // Empty text is zero groups, not an error, because either side of "::" may be empty.
  if (text.empty()) return 0;
  int groups = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t colon = text.find(':', pos);
    const std::size_t end = colon == std::string_view::npos ? text.size() : colon;
    const std::size_t len = end - pos;
    // A leading, trailing or doubled colon shows up as a group of length 0: "1:" is malformed at
    // its second group.
    if (len == 0 || len > 4) return -1;
    for (std::size_t i = pos; i < end; ++i) {
      if (!is_hex(text[i])) return -1;
    }
    ++groups;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return groups;
}

// The text form of an IPv6 address with hex groups only: eight groups, or
// fewer around exactly one "::" that stands for at least one zero group.
bool parses_as_ipv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return hex_groups(text) == 8;
  // Searching from gap + 1 also catches ":::", where the second pair overlaps the first.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  const int head = hex_groups(text.substr(0, gap));
  const int tail = hex_groups(text.substr(gap + 2));
  // Both signs must be tested, since a malformed side is -1 and would lower the sum. "::1" has 0
  // and 1 groups and passes; eight groups around "::" leave nothing for it to stand for.
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

// Shannon entropy in bits per character, over bytes (the class is ASCII).
double entropy_bits(std::string_view text) {
  // The loop variable is unsigned, so bytes of 0x80 and above cannot become negative indexes.
  std::array<std::size_t, 256> counts{};
  for (unsigned char c : text) ++counts[c];
  double h = 0.0;
  const double n = static_cast<double>(text.size());
  for (std::size_t count : counts) {
    // Skipping zero counts avoids the logarithm of 0. It also makes empty text return 0 without
    // dividing by its length.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    h -= p * std::log2(p);
  }
  return h;
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

}  // namespace

// Collects the cue positions once, so that cue_admits can be asked about many candidates without
// searching again.
std::vector<std::size_t> cue_ends(std::string_view text, const RuleRegex& cue) {
  std::vector<std::size_t> ends;
  cue.for_each(text, [&](const RegexMatch& m) { ends.push_back(m.end); });
  return ends;
}

bool cue_admits(const std::vector<std::size_t>& ends, std::size_t start) {
  for (std::size_t e : ends) {
    // The first test also protects the unsigned subtraction. For a cue ending at 10, a candidate
    // starting at 50 is admitted, while those starting at 9 or 51 are not.
    if (e <= start && start - e <= 40) return true;
  }
  return false;
}

std::string ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

void detect_email(std::string_view text, std::vector<Detection>& out) {
  email_re().for_each(text, [&](const RegexMatch& m) {
    // The boundary test rejects a match that is only a piece of a longer word, for example when a
    // letter outside the pattern's ASCII classes touches it.
    if (boundary_ok(text, m.start, m.end)) push(out, m.start, m.end, "email", "tier0.email");
  });
}

void detect_phone(std::string_view text, std::vector<Detection>& out) {
  // The three patterns run separately over the full text, so 555-123-4567 is reported by both the
  // second and the third.
  for (const RuleRegex* re : {&phone_intl(), &phone_nanp(), &phone_dashed()}) {
    re->for_each(text, [&](const RegexMatch& m) {
      const std::string_view hit = text.substr(m.start, m.end - m.start);
      // A date such as 2024-01-15 fits the dashed pattern and has 8 digits, so without this test
      // it would be reported as a phone number.
      if (phone_iso_shape().matches(hit)) return;
      const std::size_t digits = count_ascii_digits(hit);
      if (digits < 7 || digits > 15) return;
      if (boundary_ok(text, m.start, m.end)) push(out, m.start, m.end, "phone", "tier0.phone");
    });
  }
}

void detect_ipv4(std::string_view text, std::vector<Detection>& out) {
  ipv4_re().for_each(text, [&](const RegexMatch& m) {
    if (!boundary_ok(text, m.start, m.end)) return;
    if (m.end < text.size() && text[m.end] == '.') return;
    if (parses_as_ipv4(text.substr(m.start, m.end - m.start))) push(out, m.start, m.end, "ipv4", "tier0.ipv4");
  });
}

void detect_ipv6(std::string_view text, std::vector<Detection>& out) {
  ipv6_re().for_each(text, [&](const RegexMatch& m) {
    const std::string_view hit = text.substr(m.start, m.end - m.start);
    if (count_ascii_digits(hit) == 0) return;
    std::size_t colons = 0;
    for (char c : hit) colons += c == ':' ? 1 : 0;
    // This exit changes no result: without "::" an address needs seven colons. It spares text such
    // as 12:30:45 the boundary test and the parse.
    if (colons < 4 && hit.find("::") == std::string_view::npos) return;
    if (!boundary_ok(text, m.start, m.end)) return;
    if (parses_as_ipv6(hit)) push(out, m.start, m.end, "ipv6", "tier0.ipv6");
  });
}

void detect_mac(std::string_view text, std::vector<Detection>& out) {
  mac_re().for_each(text, [&](const RegexMatch& m) {
    if (!boundary_ok(text, m.start, m.end)) return;
    // A colon passes boundary_ok, so it is tested separately. In a run of seven pairs the first
    // six match, the colon after them rejects the hit, and the one remaining pair is too short to
    // match.
    if (m.start > 0 && text[m.start - 1] == ':') return;
    if (m.end < text.size() && text[m.end] == ':') return;
    push(out, m.start, m.end, "mac", "tier0.mac");
  });
}

void detect_url_userinfo(std::string_view text, std::vector<Detection>& out) {
  // No further check follows; the pattern itself demands a scheme, "://", and at least one
  // character on each side of the "@".
  url_userinfo_re().for_each(
      text, [&](const RegexMatch& m) { push(out, m.start, m.end, "url_userinfo", "tier0.url_userinfo"); });
}

void detect_date(std::string_view text, std::vector<Detection>& out) {
  // Splits a hit into three numbers. The third part runs to the end of the hit instead of to a
  // separator.
  const auto parts3 = [](std::string_view hit, char sep, std::uint64_t (&parts)[3]) {
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
      const std::size_t next = i < 2 ? hit.find(sep, pos) : hit.size();
      if (next == std::string_view::npos || !read_decimal(hit.substr(pos, next - pos), parts[i])) return false;
      pos = next + 1;
    }
    return true;
  };
  date_iso().for_each(text, [&](const RegexMatch& m) {
    std::uint64_t p[3];
    if (!parts3(text.substr(m.start, m.end - m.start), '-', p)) return;
    // The day is checked against 31 whatever the month, so 2024-02-31 still counts as a date.
    if (p[1] < 1 || p[1] > 12 || p[2] < 1 || p[2] > 31) return;
    if (boundary_ok(text, m.start, m.end)) push(out, m.start, m.end, "date", "tier0.date");
  });
  date_slash().for_each(text, [&](const RegexMatch& m) {
    std::uint64_t p[3];
    if (!parts3(text.substr(m.start, m.end - m.start), '/', p)) return;
    // Both orders are accepted because the text does not say which is meant: 13/05/2024 passes as
    // day first, 05/13/2024 as month first, and 13/13/2024 as neither.
    const bool month_first = p[0] >= 1 && p[0] <= 12 && p[1] >= 1 && p[1] <= 31;
    const bool day_first = p[0] >= 1 && p[0] <= 31 && p[1] >= 1 && p[1] <= 12;
    if (!month_first && !day_first) return;
    if (boundary_ok(text, m.start, m.end)) push(out, m.start, m.end, "date", "tier0.date");
  });
}

void detect_secret(std::string_view text, std::vector<Detection>& out) {
  secret_prefixed().for_each(text, [&](const RegexMatch& m) {
    if (boundary_ok(text, m.start, m.end)) push(out, m.start, m.end, "secret", "tier0.secret_prefix");
  });
  // There is no boundary test here, so a key block is reported even when a letter touches its
  // dashes.
  secret_pem().for_each(text,
                        [&](const RegexMatch& m) { push(out, m.start, m.end, "secret", "tier0.secret_pem"); });
  secret_entropy().for_each(text, [&](const RegexMatch& m) {
    const std::string_view hit = text.substr(m.start, m.end - m.start);
    bool upper = false;
    bool lower = false;
    bool digit = false;
    for (char c : hit) {
      upper = upper || (c >= 'A' && c <= 'Z');
      lower = lower || (c >= 'a' && c <= 'z');
      digit = digit || (c >= '0' && c <= '9');
    }
    // All three character classes are required, which leaves out long words, plain numbers and
    // digests written in one letter case.
    if (!upper || !lower || !digit) return;
    // After the class test this can apply only to 64 hex digits in mixed case.
    if (is_hex_digest(hit)) return;
    // Twelve distinct characters give at most log2(12), about 3.58 bits, so a hit needs at least
    // 13 distinct ones to get past this line. Repeated characters lower the value further.
    if (entropy_bits(hit) < 3.7) return;
    if (boundary_ok(text, m.start, m.end)) push(out, m.start, m.end, "secret", "tier0.secret_entropy");
  });
}

void detect_keyword_proximity(std::string_view text, std::vector<Detection>& out) {
  kw_pin().for_each(text, [&](const RegexMatch& m) {
    // Only the group is reported, so the cue word stays outside the span: in "pin is 1234" the
    // span covers the four digits.
    if (m.has_group) push(out, m.group_start, m.group_end, "pin", "tier0.kw_pin");
  });
  kw_otp().for_each(text, [&](const RegexMatch& m) {
    if (m.has_group) push(out, m.group_start, m.group_end, "otp", "tier0.kw_otp");
  });
  kw_password().for_each(text, [&](const RegexMatch& m) {
    if (!m.has_group) return;
    std::size_t end = m.group_end;
    // The password pattern stops only at white space or a quote, so it picks up the punctuation of
    // the sentence: "hunter2)." is cut back to "hunter2".
    while (end > m.group_start && std::string_view(",.;:!?)").find(text[end - 1]) != std::string_view::npos) {
      --end;
    }
    // The minimum of 4 has to be tested again, since trimming may have shortened the value: "abc!"
    // matches with 4 characters but has 3 left.
    if (end - m.group_start >= 4) push(out, m.group_start, end, "password", "tier0.kw_password");
  });
  kw_account().for_each(text, [&](const RegexMatch& m) {
    if (!m.has_group) return;
    // The pattern also accepts plain words, as in "account manager", so at least four digits are
    // required.
    if (count_ascii_digits(text.substr(m.group_start, m.group_end - m.group_start)) >= 4) {
      push(out, m.group_start, m.group_end, "account_number", "tier0.kw_account");
    }
  });
}

}  // namespace tier0

// Tells whether a span stands free of letters and digits on both sides; the start and end of the
// text count as free. It looks at whole code points, so both offsets must lie on character
// boundaries of valid UTF-8.
bool boundary_ok(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && is_alphanumeric(code_point_before(text, start))) return false;
  if (end < text.size()) {
    std::size_t pos = end;
    if (is_alphanumeric(decode_utf8(text, pos))) return false;
  }
  return true;
}

// Serves as a tie-breaker in resolve_overlaps, after strictness and length. Names are compared
// exactly, and a category not listed here, such as one named by a policy, counts as not validated.
bool category_is_validated(std::string_view category) {
  static constexpr std::string_view kValidated[] = {
      "email",       "ipv4", "ipv6",   "mac",    "url_userinfo", "credit_card", "iban",
      "sg_nric",     "ae_eid", "us_ssn", "us_itin", "aba_routing", "in_gstin",  "in_pan"};
  for (std::string_view v : kValidated) {
    if (v == category) return true;
  }
  return false;
}

namespace {

bool all_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Leftmost non-overlapping case-insensitive occurrences of `term`, as the
// case-insensitive literal regex finds them. Exact only when text and term
// are both ASCII: case folding then pairs nothing but ASCII letters (outside
// ASCII, 'k' also folds with the Kelvin sign and 's' with the long s).
template <class F>
void for_each_ascii_occurrence(std::string_view text, std::string_view term, F&& on_match) {
  // The term must not be empty: the search would succeed without advancing and the loop would not
  // end. detect_terms skips such terms before calling.
  const auto equal = [](char a, char b) { return lower_ascii_char(a) == lower_ascii_char(b); };
  auto from = text.begin();
  while (true) {
    const auto found = std::search(from, text.end(), term.begin(), term.end(), equal);
    if (found == text.end()) return;
    const auto start = static_cast<std::size_t>(found - text.begin());
    on_match(start, start + term.size());
    // The search resumes after the whole occurrence, even when the callback discards it. "aa" in
    // "aaa" is therefore found at 0..2 only.
    from = found + static_cast<std::ptrdiff_t>(term.size());
  }
}

}  // namespace

// Reports whole-word, case-insensitive occurrences of each term under one category. On failure,
// findings of earlier terms are already in `out`, so the caller has to discard it.
Result<void> detect_terms(std::string_view text, const std::vector<std::string>& terms,
                          std::string_view category, std::string_view detector, std::vector<Detection>& out) {
  // Known identities are scanned in every string a read returns: compiling
  // one regex per term and string would dominate the read.
  const bool ascii_text = all_ascii(text);
  for (const std::string& raw : terms) {
    const std::string_view term = trim_white_space(raw);
    if (term.empty()) continue;
    // One non-ASCII byte in the text or in the term sends that term to the regex, which handles
    // the wider case folding.
    if (ascii_text && all_ascii(term)) {
      for_each_ascii_occurrence(text, term, [&](std::size_t start, std::size_t end) {
        if (boundary_ok(text, start, end)) tier0::push(out, start, end, category, detector);
      });
      continue;
    }
    // Escaping makes characters such as "." in a term match themselves instead of acting as regex
    // syntax.
    auto re = LiteralRegex::compile("(?i)" + escape_literal(term));
    if (!re) {
      return std::unexpected(KelnoError::validation("invalid anonymization policy: term '" + std::string(term) +
                                                    "' does not compile: " + re.error().payload()));
    }
    re->for_each(text, [&](const RegexMatch& m) {
      if (boundary_ok(text, m.start, m.end)) tier0::push(out, m.start, m.end, category, detector);
    });
  }
  return {};
}

Result<std::vector<Detection>> run_tier0(std::string_view text, const std::vector<std::string>& custom_terms,
                                         const std::vector<std::string>& known_identities,
                                         const TermSets& term_sets) {
  // The rule engine trusts its subject to be UTF-8; check it once here
  // rather than on every search.
  if (!is_valid_utf8(text)) return std::unexpected(KelnoError::validation("text is not valid UTF-8"));
  std::vector<Detection> out;
  using Rule = void (*)(std::string_view, std::vector<Detection>&);
  // Rules share one signature and only append, so a new one needs just an entry here. The order
  // sets the order of the findings, not which of two overlapping ones is kept by rank.
  static constexpr Rule kRules[] = {
      tier0::detect_email,       tier0::detect_phone,     tier0::detect_ipv4,        tier0::detect_ipv6,
      tier0::detect_mac,         tier0::detect_url_userinfo, tier0::detect_date,     tier0::detect_credit_card,
      tier0::detect_iban,        tier0::detect_sg_nric,   tier0::detect_ae_eid,      tier0::detect_us_ssn,
      tier0::detect_us_itin,     tier0::detect_aba_routing, tier0::detect_in_gstin,  tier0::detect_in_pan,
      tier0::detect_mrn,         tier0::detect_secret,    tier0::detect_keyword_proximity};
  for (Rule rule : kRules) rule(text, out);

  KELNO_TRY_VOID(detect_terms(text, custom_terms, "custom", "tier0.dictionary", out));
  for (const auto& [name, terms] : term_sets) {
    // The name of a term set becomes the category of its findings, and so selects the policy
    // action.
    KELNO_TRY_VOID(detect_terms(text, terms, name, "tier0.term_set", out));
  }
  std::vector<std::string> identities;
  for (const std::string& identity : known_identities) {
    const std::string_view whole = trim_white_space(identity);
    // Lengths are in bytes after trimming; anything under 3 is ignored.
    if (whole.size() < 3) continue;
    identities.emplace_back(whole);
    // An identity with a prefix is searched both whole and by the part after its last colon:
    // "user:alice" adds "user:alice" and "alice", while "id:xy" adds only the whole, since "xy" is
    // too short.
    const std::size_t colon = whole.rfind(':');
    if (colon != std::string_view::npos) {
      const std::string_view value = trim_white_space(whole.substr(colon + 1));
      if (value.size() >= 3) identities.emplace_back(value);
    }
  }
  KELNO_TRY_VOID(detect_terms(text, identities, "person", "tier0.known_identity", out));
  return out;
}

}  // namespace kelno::core::anon
