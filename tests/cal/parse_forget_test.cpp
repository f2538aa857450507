// FORGET and PURGE: CAL text -> tree JSON, and refusals with their exact
// texts.
#include <gtest/gtest.h>

#include <string>

#include "case_names.hpp"
#include "cal/ast/ast_json.hpp"
#include "cal/parser/parser.hpp"
#include "cal/statement_json.hpp"

namespace kelno::cal {
namespace {

// Parses FORGET, PURGE and REPORT texts and compares each result with one expected string, so
// trees and refusals share a table. A second test parses directly and checks where the error for a
// missing reason points, which the strings don't show. Both use the same hash constants, and the
// bare hex is needed apart because the tree stores an address without its `sha256:` prefix.
const std::string kForgetHex(64, 'a');
// Built from kForgetHex during initialisation, so it must stay below it.
const std::string kForgetHash = "sha256:" + kForgetHex;

using testing::statement_json;

// One row of the table. A refusal is an ordinary expected value here, so a row turns from accepted
// to refused by changing `out` alone.
struct ForgetCase {
  std::string text;
  std::string out;  // tree JSON, or "ERROR " and the error's text
};

class ParseForget : public ::testing::TestWithParam<ForgetCase> {};

// The input is streamed as the failure message because several rows expect the same error text.
TEST_P(ParseForget, Reads) { EXPECT_EQ(statement_json(GetParam().text), GetParam().out) << GetParam().text; }

// A plain hash FORGET needs no reason, but override_hold or a SUBJECT target makes one required.
// Ages become days: 36h is 36 / 24 = 1.5 and 90m is 90 / 1440 = 0.0625. LIMIT 2.9 is cut to 2,
// while 0 is refused. A second TYPE is not read as a clause, so it stands where BECAUSE is
// expected. PURGE writes null for an absent namespace or limit but leaves out an absent
// grain_type.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseForget,
    ::testing::Values(
        ForgetCase{"FORGET " + kForgetHash, R"({"kind":"forget","target":{"kind":"hash","hash":")" + kForgetHex + R"("}})"},
        ForgetCase{"FORGET " + kForgetHash + " WITH override_hold", "ERROR CAL-E018: Missing BECAUSE reason clause"},
        ForgetCase{"FORGET " + kForgetHash + R"( WITH override_hold BECAUSE "court")",
             R"({"kind":"forget","target":{"kind":"hash","hash":")" + kForgetHex +
                 R"("},"reason":"court","override_hold":true})"},
        ForgetCase{"FORGET " + kForgetHash + " WITH text_mentions",
             "ERROR CAL-E002: Unexpected token: expected override_hold, found text_mentions"},
        ForgetCase{R"(FORGET subject "pat" BECAUSE "gdpr")",
             R"({"kind":"forget","target":{"kind":"user","user_id":"pat"},"reason":"gdpr"})"},
        ForgetCase{R"(FORGET SUBJECT "pat")", "ERROR CAL-E018: Missing BECAUSE reason clause"},
        ForgetCase{R"(FORGET SUBJECT "pat" WITH OVERRIDE_HOLD WITH text_mentions WITH override_hold REASON "r")",
             R"({"kind":"forget","target":{"kind":"user","user_id":"pat"},"reason":"r","text_mentions":true,)"
             R"("override_hold":true})"},
        ForgetCase{R"(FORGET User "pat")", "ERROR CAL-E002: Unexpected token: expected a grain hash or SUBJECT, found USER"},
        ForgetCase{R"(PURGE OLDER THAN 90d BECAUSE "r")",
             R"({"kind":"purge","min_age_days":90.0,"namespace":null,"limit":null,"reason":"r"})"},
        ForgetCase{R"(PURGE OLDER THAN 36h BECAUSE "r")",
             R"({"kind":"purge","min_age_days":1.5,"namespace":null,"limit":null,"reason":"r"})"},
        ForgetCase{R"(PURGE OLDER THAN 90m BECAUSE "r")",
             R"({"kind":"purge","min_age_days":0.0625,"namespace":null,"limit":null,"reason":"r"})"},
        ForgetCase{R"(PURGE OLDER THAN 7d TYPE Event LIMIT 2.9 IN "ns" REASON "r")",
             R"({"kind":"purge","min_age_days":7.0,"namespace":"ns","limit":2,"grain_type":"event","reason":"r"})"},
        ForgetCase{R"(PURGE OLDER THAN 0d BECAUSE "r")",
             "ERROR CAL-E002: Unexpected token: expected a positive age like 90d, 6h, or 30m, found 0"},
        ForgetCase{R"(PURGE OLDER THAN 90 days BECAUSE "r")",
             "ERROR CAL-E002: Unexpected token: expected an age unit: d, h, or m, found days"},
        ForgetCase{R"(PURGE OLDER THAN 7d LIMIT 0 BECAUSE "r")",
             "ERROR CAL-E002: Unexpected token: expected a positive LIMIT, found 0"},
        ForgetCase{R"(PURGE OLDER THAN 7d TYPE event TYPE fact BECAUSE "r")", "ERROR CAL-E018: Missing BECAUSE reason clause"},
        ForgetCase{R"(REPORT SUBJECT "pat")", R"({"kind":"report_subject","subject_id":"pat","text_mentions":false})"},
        ForgetCase{R"(report subject "pat" WITH Text_Mentions)",
             R"({"kind":"report_subject","subject_id":"pat","text_mentions":true})"},
        ForgetCase{R"(REPORT RUNS "pat")", "ERROR CAL-E002: Unexpected token: expected SUBJECT, found RUNS"},
        ForgetCase{R"(REPORT SUBJECT "pat" WITH override_hold)",
             "ERROR CAL-E002: Unexpected token: expected text_mentions, found override_hold"},
        ForgetCase{R"(PURGE OLDER 7d BECAUSE "r")", "ERROR CAL-E002: Unexpected token: expected THAN, found 7"}),
    testing::case_name<ForgetCase>);

// The missing reason points at the token found in its place, or at the
// start when the input has ended.
TEST(ParseForgetSpans, MissingReasonPointsWhereTheClauseShouldStart) {
  // In the second text LIMIT starts at 7 + 8 + 6 = 21, after `FORGET `, `SUBJECT ` and `"pat" `.
  // In the third the offset 31 is that of the second TYPE. The first text ends before a reason,
  // hence 0.
  for (auto [text, offset] : std::initializer_list<std::pair<std::string, std::uint64_t>>{
           {"FORGET " + kForgetHash + " WITH override_hold", 0},
           {R"(FORGET SUBJECT "pat" LIMIT)", 21},
           {R"(PURGE OLDER THAN 7d TYPE event TYPE fact BECAUSE "r")", 31}}) {
    auto q = parse_with_params(text);
    // Stops the test here, since error() may not be read from a successful parse.
    ASSERT_FALSE(q.has_value()) << text;
    ASSERT_TRUE(q.error().span().has_value()) << text;
    EXPECT_EQ(q.error().span()->start, offset) << text;
  }
}

}  // namespace
}  // namespace kelno::cal
