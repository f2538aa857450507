/*
 * Follows a text through a scan: it is normalised, searched by the built-in tier0 detectors and by
 * the backends the policy lists, and the findings are relabelled, filtered and freed of overlaps.
 * FixedBackend stands in for a real detector, which lets a test choose exact byte spans and see
 * what text was passed. A backend that is missing or returns a bad span must fail the whole scan,
 * because a partial result would let private text pass as checked. The final test reads detections
 * from JSON on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/anon/scan.hpp"

namespace kelno::core::anon {
namespace {

// A backend that returns fixed spans and records the texts it was given.
class FixedBackend : public DetectorBackend {
 public:
  // The id is derived from the kind, so a backend of kind ner shows up as fixed-ner in error
  // texts.
  FixedBackend(std::string kind, std::vector<Detection> spans)
      : kind_(std::move(kind)), id_("fixed-" + kind_), spans_(std::move(spans)) {}
  std::string_view kind() const override { return kind_; }
  std::string_view id() const override { return id_; }
  // The spans are returned whatever the text is, so they have to fit the text a test passes in,
  // unless a misfit is the point. The text is copied because a view may not outlive the call.
  Result<std::vector<Detection>> detect(std::string_view text) override {
    seen.emplace_back(text);
    return spans_;
  }
  std::vector<std::string> seen;

 private:
  // Members are initialised in declaration order and id_ is built from kind_, so kind_ has to stay
  // declared before id_.
  std::string kind_;
  std::string id_;
  std::vector<Detection> spans_;
};

// The default confidence of 1.0 lies above the default floor of 0.5, so spans are not dropped
// unless a test lowers it.
Detection detection_at(std::size_t start, std::size_t end, std::string category, float confidence = 1.0F) {
  return Detection{start, end, std::move(category), confidence, "test"};
}

AnonPolicy with_detectors(std::vector<std::string> detectors) {
  AnonPolicy policy;
  policy.detectors = std::move(detectors);
  return policy;
}

// Composed, the name takes 5 bytes and the word with its two spaces 8, so the address starts at 13
// and ends at 28. Offsets into the raw input would start at 14, so they only make sense against
// the returned text.
TEST(ScanTest, TierZeroFindingsComeBackSortedWithTheNormalisedText) {
  AnonPolicy policy;
  // "Jose" with a combining acute accent: the result is composed and offsets
  // count the composed bytes.
  auto outcome = scan_with("Jose\xCC\x81 mailed ana@example.com", policy, {}, {});
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->text, "Jos\xC3\xA9 mailed ana@example.com");
  ASSERT_EQ(outcome->detections.size(), 1U);
  EXPECT_EQ(outcome->detections[0].start, 13U);
  EXPECT_EQ(outcome->detections[0].category, "email");
  EXPECT_EQ(scan_outcome_to_json(*outcome),
            R"({"text":"José mailed ana@example.com","detections":[{"start":13,"end":28,"category":"email",)"
            R"("confidence":1.0,"detector":"tier0.email"}]})");
}

// tier0 could find the address in this text, but the caller gets an error and not that partial
// list.
TEST(ScanTest, MissingBackendFailsClosedAfterTierZero) {
  auto outcome = scan_with("ana@example.com", with_detectors({"tier0", "ner"}), {}, {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "VAL-E001: validation error: anonymization policy demands detector \"ner\" but no such backend is "
            "installed on this host \xE2\x80\x94 egress fails closed (D6); install one (e.g. set_anonymizer_command) or "
            "drop it from the policy");
}

// The backend is called once for each time it is listed, here twice, even with nothing to search.
TEST(ScanTest, EmptyTextStillCallsEveryListedBackend) {
  auto ner = std::make_shared<FixedBackend>("ner", std::vector<Detection>{});
  auto outcome = scan_with("", with_detectors({"tier0", "ner", "ner"}), {}, {ner});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->detections.empty());
  EXPECT_EQ(ner->seen, (std::vector<std::string>{"", ""}));
}

// The rows cover an empty span, a reversed one, one past the end, one starting and one ending
// inside the two-byte letter, and one without a category. In the last row a good span comes first,
// and a single bad one still spoils the result.
TEST(ScanTest, BackendSpansThatDoNotFitTheTextFailTheWholeScan) {
  const std::string text = "caf\xC3\xA9 ok";  // 8 bytes; the é occupies bytes 3 and 4
  const std::vector<Detection> bad[] = {
      {detection_at(2, 2, "x")}, {detection_at(3, 2, "x")}, {detection_at(0, 9, "x")}, {detection_at(4, 6, "x")}, {detection_at(0, 4, "x")},
      {detection_at(0, 3, "")},  {detection_at(0, 3, "ok"), detection_at(5, 20, "x")}};
  for (const auto& spans : bad) {
    auto ner = std::make_shared<FixedBackend>("ner", spans);
    auto outcome = scan_with(text, with_detectors({"ner"}), {}, {ner});
    ASSERT_FALSE(outcome) << spans.back().start;
    // The bad span is the last in each row, so it is the one the message has to name.
    const Detection& d = spans.back();
    EXPECT_EQ(outcome.error().to_string(),
              "VAL-E001: validation error: detector fixed-ner returned an invalid span " + std::to_string(d.start) +
                  ".." + std::to_string(d.end) +
                  " \xE2\x80\x94 refusing the whole result (D6): a mis-sliced span is a silent leak");
  }
  // Ending at byte 5 is fine, since that is just after the two-byte letter.
  auto good = std::make_shared<FixedBackend>("ner", std::vector<Detection>{detection_at(0, 5, "place")});
  auto outcome = scan_with(text, with_detectors({"ner"}), {}, {good});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->detections.size(), 1U);
}

// Comparisons with NaN are false, so a check that drops values below the floor would let NaN
// through. The filter has to keep only what is at or above 0.5.
TEST(ScanTest, ConfidenceFloorKeepsTheEqualValueAndDropsNaN) {
  auto ner = std::make_shared<FixedBackend>(
      "ner", std::vector<Detection>{detection_at(0, 1, "a", 0.49F), detection_at(2, 3, "b", 0.5F), detection_at(4, 5, "c"),
                                    detection_at(6, 7, "d", std::numeric_limits<float>::quiet_NaN())});
  auto outcome = scan_with("a b c d", with_detectors({"ner"}), {}, {ner});
  ASSERT_TRUE(outcome);
  std::vector<std::string> categories;
  for (const Detection& d : outcome->detections) categories.push_back(d.category);
  EXPECT_EQ(categories, (std::vector<std::string>{"b", "c"}));
}

// Known identities are reported as tier0.policy_known although tier0 is not listed, while the
// address in the text goes unreported. Matching ignores case, so Bob finds BOB. Trimmed to two
// letters, Al is too short to be searched for; three letters are enough.
TEST(ScanTest, PolicyKnownIdentitiesRunWithoutTierZeroAndSkipShortValues) {
  AnonPolicy policy = with_detectors({"ner"});
  policy.known = {{" Al ", "person"}, {"Bob", "person"}, {"acme", "org"}};
  auto ner = std::make_shared<FixedBackend>("ner", std::vector<Detection>{});
  auto outcome = scan_with("Al met BOB at Acme, al@x.io", policy, {}, {ner});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->detections.size(), 2U);
  EXPECT_EQ(outcome->detections[0].category, "person");
  EXPECT_EQ(outcome->detections[0].detector, "tier0.policy_known");
  EXPECT_EQ(outcome->detections[1].category, "org");
}

// Each row is settled by the first criterion on which its two spans differ. In the first, loud
// covers 2 bytes and quiet 10, yet loud wins because redact is stricter than pseudonym. Categories
// without an entry take the default action, pseudonym, so person ties with quiet and wins by
// length, 7 bytes to 4.
TEST(ScanTest, OverlapResolutionOrder) {
  AnonPolicy policy;
  policy.categories = {{"loud", "redact"}, {"quiet", "pseudonym"}, {"open", "allow"}};
  struct Case {
    std::vector<Detection> in;
    std::vector<std::string> winners;  // categories, in start order
  } cases[] = {
      {{detection_at(0, 10, "quiet"), detection_at(2, 4, "loud")}, {"loud"}},             // stricter beats longer
      {{detection_at(0, 4, "quiet"), detection_at(1, 8, "person")}, {"person"}},          // equal action: longer
      {{detection_at(0, 4, "phone"), detection_at(2, 6, "credit_card")}, {"credit_card"}},  // then validated
      {{detection_at(3, 7, "a"), detection_at(1, 5, "b")}, {"b"}},                        // then earlier
      {{detection_at(1, 5, "b"), detection_at(1, 5, "a")}, {"a"}},                        // then smaller category
      {{detection_at(0, 5, "a"), detection_at(5, 9, "b")}, {"a", "b"}},                   // touching spans both stay
      {{detection_at(0, 9, "open"), detection_at(2, 4, "quiet")}, {"quiet"}},             // allow never wins a span
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Detection& d : resolve_overlaps(c.in, policy)) {
      // Allowed spans are skipped here, so the rows do not depend on whether resolve_overlaps
      // returns them.
      if (policy.action_for(d.category).kind() != Action::Kind::Allow) got.push_back(d.category);
    }
    EXPECT_EQ(got, c.winners) << c.in.front().category << " vs " << c.in.back().category;
  }
  // A complete tie keeps the later candidate.
  std::vector<Detection> tie = {Detection{0, 3, "a", 1.0F, "first"}, Detection{0, 3, "a", 1.0F, "second"}};
  EXPECT_EQ(resolve_overlaps(tie, policy).at(0).detector, "second");
}

// An allowed category is dropped from the outcome, not listed with a mark, so callers can act on
// each detection they get.
TEST(ScanTest, AllowedCategoriesNeverAppear) {
  AnonPolicy policy;
  policy.categories = {{"email", "allow"}};
  auto outcome = scan_with("ana@example.com and 4111 1111 1111 1111", policy, {}, {});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->detections.size(), 1U);
  EXPECT_EQ(outcome->detections[0].category, "credit_card");
}

// The first rule turns the touching date into dob; the other date is 2 bytes away and the limit is
// 0. The new dob lies 6 bytes from that date, well within the 100 of the second rule, but stays
// dob because rules look at the labels from before relabelling.
TEST(ScanTest, CoOccurrenceRelabelsFromASnapshot) {
  AnonPolicy policy = with_detectors({"ner"});
  policy.co_occurrence = {{"date", "person", 0, "dob"}, {"dob", "date", 100, "never"}};
  // [0,4) date touches [4,8) person; [10,14) date is 2 bytes from it.
  auto ner = std::make_shared<FixedBackend>(
      "ner", std::vector<Detection>{detection_at(0, 4, "date"), detection_at(4, 8, "person"), detection_at(10, 14, "date")});
  auto outcome = scan_with("aaaabbbb  cccc", policy, {}, {ner});
  ASSERT_TRUE(outcome);
  std::vector<std::string> categories;
  for (const Detection& d : outcome->detections) categories.push_back(d.category);
  EXPECT_EQ(categories, (std::vector<std::string>{"dob", "person", "date"}));
}

// Array elements are read in the order start, end, category, confidence, detector. The last two
// may be missing and become 1.0 and an empty text; fewer than three elements or more than five are
// refused.
TEST(ScanTest, DetectionJsonReadsBothFormsWithDefaults) {
  auto list = detections_from_json(
      R"([{"start":1,"end":4,"category":"person","extra":true},[5,9,"org",0.25],[0,1,"x",0.5,"ner-1"]])");
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 3U);
  EXPECT_EQ((*list)[0], (Detection{1, 4, "person", 1.0F, ""}));
  EXPECT_EQ((*list)[1], (Detection{5, 9, "org", 0.25F, ""}));
  EXPECT_EQ((*list)[2].detector, "ner-1");
  struct Case {
    std::string_view json;
    std::string_view message;
  } bad[] = {
      {R"({"start":1,"category":"x"})", "missing field `end`"},
      {R"({"start":1,"start":2,"end":3,"category":"x"})", "duplicate field `start`"},
      {R"([1,2])", "invalid length 2, expected struct Detection with 5 elements"},
      {R"([1,2,"x",1,"d",6])", "trailing characters"},
      {R"({"start":-1,"end":3,"category":"x"})", "invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : bad) {
    auto d = detection_from_json(c.json);
    ASSERT_FALSE(d) << c.json;
    EXPECT_NE(d.error().to_string().find(c.message), std::string::npos) << d.error().to_string();
  }
}

}  // namespace
}  // namespace kelno::core::anon
