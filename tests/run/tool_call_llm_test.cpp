/*
 * Checks what a model client gets without overriding anything optional, the names of stop reasons,
 * and how a RequestProfile is fingerprinted and merged into a request body. The header under test
 * comes before gtest, so it has to compile with what it includes itself.
 */
#include "run/model/tool_call_llm.hpp"

#include <gtest/gtest.h>

namespace kelno::run {
namespace {

// The smallest client: only the required slots; everything else defaults.
class BareClient final : public ToolCallLlm {
 public:
  std::string model() const override { return "m"; }
  std::string provider() const override { return "p"; }
  ToolCallResult call(const ToolCallRequest&) const override { return ToolCallResponse{}; }
  ToolCallResult call_streaming(const ToolCallRequest&, const TextSink& sink) const override {
    sink("x");
    return ToolCallResponse{};
  }
};

TEST(ToolCallLlm, DefaultsOfTheOptionalSlots) {
  const BareClient client;
  EXPECT_EQ(client.context_window(), std::nullopt);
  // The default passes the requested temperature through unchanged; a client that sends another
  // value has to override it.
  EXPECT_EQ(client.effective_temperature(0.25), 0.25);
  EXPECT_EQ(client.price_usd_micros(ToolCallResponse{}), std::nullopt);
  EXPECT_EQ(client.region(), std::nullopt);
  EXPECT_EQ(client.tag(), std::nullopt);
  EXPECT_EQ(client.request_profile_digest(), std::nullopt);
  EXPECT_FALSE(client.prices_replies());
}

TEST(ToolCallLlm, StopReasonNames) {
  // Other carries its own text, here "refusal", but its name stays the fixed "other".
  const std::vector<std::pair<StopReason, std::string_view>> cases = {
      {stop_reason::EndTurn{}, "end_turn"},
      {stop_reason::ToolUse{}, "tool_use"},
      {stop_reason::MaxTokens{}, "max_tokens"},
      {stop_reason::Other{"refusal"}, "other"},
  };
  for (const auto& [reason, name] : cases) EXPECT_EQ(stop_reason_name(reason), name);
}

TEST(RequestProfile, DigestAbsentOnlyForTheDefault) {
  // A profile that changes nothing has no digest, which differs from having the digest of an empty
  // profile.
  EXPECT_EQ(RequestProfile{}.digest(), std::nullopt);

  RequestProfile omit;
  omit.omit_temperature = true;
  const auto d = omit.digest();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size(), 64u);
  // Asking twice gives the same value, so the digest can be compared between uses.
  EXPECT_EQ(omit.digest(), d);

  RequestProfile completion;
  completion.use_max_completion_tokens = true;
  // A different switch must give a different digest, or two unlike profiles would pass for the
  // same one.
  EXPECT_NE(completion.digest(), d);

  // Insertion order of extra keys does not change the fingerprint.
  RequestProfile a, b;
  a.extra_body["z"] = 1;
  a.extra_body["a"] = core::Json::object({{"y", 2}, {"b", 3}});
  b.extra_body["a"] = core::Json::object({{"b", 3}, {"y", 2}});
  b.extra_body["z"] = 1;
  ASSERT_TRUE(a.digest().has_value());
  EXPECT_EQ(a.digest(), b.digest());
}

TEST(RequestProfile, ExtraKeysReplaceTheBuildersShallowly) {
  RequestProfile p;
  p.extra_body["max_tokens"] = 7;
  p.extra_body["nested"] = core::Json::object({{"only", true}});
  // The extra max_tokens turns 100 into 7, and model stays because no extra key names it. The
  // nested object is replaced whole: "kept" disappears instead of being merged with "only".
  core::Json body = {{"max_tokens", 100}, {"model", "m"}, {"nested", {{"kept", 1}}}};
  p.apply_extra(body);
  EXPECT_EQ(body, (core::Json{{"max_tokens", 7}, {"model", "m"}, {"nested", {{"only", true}}}}));

  // A body that is not an object has no keys to replace and is left as it was.
  core::Json not_object = core::Json::array({1});
  p.apply_extra(not_object);
  EXPECT_EQ(not_object, core::Json::array({1}));
}

}  // namespace
}  // namespace kelno::run
