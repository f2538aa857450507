#pragma once
// Tier 0: the detector that needs no backend. A fixed, ordered table of
// pattern rules with their own checks, followed by three literal term
// matchers (policy custom terms, policy term sets, caller-known identities).
// It only reports: every accepted hit of every rule, in rule order, each with
// confidence 1.0; merging and filtering belong to the scanner.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/anon/detection.hpp"
#include "core/result.hpp"

namespace kelno::core::anon {

using TermSets = std::map<std::string, std::vector<std::string>, std::less<>>;

// Runs every rule over NFC `text`. Fails only when a term does not compile
// (VAL-E001), and then returns nothing found so far.
Result<std::vector<Detection>> run_tier0(std::string_view text, const std::vector<std::string>& custom_terms,
                                         const std::vector<std::string>& known_identities,
                                         const TermSets& term_sets);

// Appends one detection per whole-word, case-insensitive occurrence of each
// (trimmed, non-blank) term. Detections appended before a failing term stay
// in `out`.
Result<void> detect_terms(std::string_view text, const std::vector<std::string>& terms,
                          std::string_view category, std::string_view detector, std::vector<Detection>& out);

// True when neither the character before `start` nor the one at `end` is
// alphanumeric (Unicode alphabetic, or a number of category Nd, Nl, No).
bool boundary_ok(std::string_view text, std::size_t start, std::size_t end);

// True for the categories whose rules verify a checksum or a structure.
bool category_is_validated(std::string_view category);

// Row functions, each appending its accepted hits to `out`. Exposed for
// tests; run_tier0 calls them in this order.
namespace tier0 {
void detect_email(std::string_view text, std::vector<Detection>& out);
void detect_phone(std::string_view text, std::vector<Detection>& out);
void detect_ipv4(std::string_view text, std::vector<Detection>& out);
void detect_ipv6(std::string_view text, std::vector<Detection>& out);
void detect_mac(std::string_view text, std::vector<Detection>& out);
void detect_url_userinfo(std::string_view text, std::vector<Detection>& out);
void detect_date(std::string_view text, std::vector<Detection>& out);
void detect_credit_card(std::string_view text, std::vector<Detection>& out);
void detect_iban(std::string_view text, std::vector<Detection>& out);
void detect_sg_nric(std::string_view text, std::vector<Detection>& out);
void detect_ae_eid(std::string_view text, std::vector<Detection>& out);
void detect_us_ssn(std::string_view text, std::vector<Detection>& out);
void detect_us_itin(std::string_view text, std::vector<Detection>& out);
void detect_aba_routing(std::string_view text, std::vector<Detection>& out);
void detect_in_gstin(std::string_view text, std::vector<Detection>& out);
void detect_in_pan(std::string_view text, std::vector<Detection>& out);
void detect_mrn(std::string_view text, std::vector<Detection>& out);
void detect_secret(std::string_view text, std::vector<Detection>& out);
void detect_keyword_proximity(std::string_view text, std::vector<Detection>& out);

// Luhn check over ASCII digits.
bool luhn_ok(std::string_view digits);
}  // namespace tier0

}  // namespace kelno::core::anon
