// The pass's pseudonymizer: what a model leg is sent and what comes back.
#include <gtest/gtest.h>

#include "loop_adapter/egress_guard.hpp"

namespace kelno::loop_adapter {
namespace {

// Answers every request with the request itself.
class EchoLlm final : public llm::LlmBackend {
 public:
  std::string model() const override { return "echo"; }
  std::expected<std::string, llm::LoopError> complete(std::string_view request) const override {
    seen.emplace_back(request);
    return std::string(request);
  }
  mutable std::vector<std::string> seen;
};

TEST(EgressGuardTest, RequestsLeavePseudonymizedAndRepliesComeBackRehydrated) {
  auto anon = PassPseudonymizer::create();
  ASSERT_TRUE(anon) << anon.error().to_string();
  std::shared_ptr<const PassPseudonymizer> shared = std::move(*anon);
  auto echo = std::make_unique<EchoLlm>();
  const EchoLlm* inner = echo.get();
  PseudonymizingLlm leg(std::move(echo), shared);

  const std::string json_request = R"({"findings":[{"summary":"mail alice@example.com"}],"op":"enrich"})";
  auto reply = leg.complete(json_request);
  ASSERT_TRUE(reply) << reply.error().to_string();
  ASSERT_EQ(inner->seen.size(), 1u);
  EXPECT_EQ(inner->seen[0].find("alice@example.com"), std::string::npos);
  EXPECT_NE(inner->seen[0].find(R"("op":"enrich")"), std::string::npos);
  EXPECT_NE(reply->find("alice@example.com"), std::string::npos);

  // Text that is not JSON is pseudonymized as text, with the same token
  // the pass already gave the value.
  auto plain = leg.complete("write to alice@example.com");
  ASSERT_TRUE(plain);
  EXPECT_EQ(inner->seen[1].find("alice@example.com"), std::string::npos);
  const std::size_t at = inner->seen[1].find("write to ") + 9;
  EXPECT_NE(inner->seen[0].find(inner->seen[1].substr(at)), std::string::npos);
  EXPECT_EQ(*plain, "write to alice@example.com");
}

}  // namespace
}  // namespace kelno::loop_adapter
