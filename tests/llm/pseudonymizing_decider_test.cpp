/*
 * Checks a decider that replaces identifying text in a request's state before an inner backend
 * sees it. A Recorder stands in as that backend and keeps each state it receives, so the tests
 * compare what went in with what was passed on. One wrapper is used for all calls because its
 * tokens must stay the same from call to call.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "llm/decide/pseudonymizing_decider.hpp"

namespace kelno::llm::decide {
namespace {

using core::decide::Decision;
using core::decide::DecideRequest;
using core::decide::DecideResult;

// Keeps the state it was sent and answers with a fixed decision.
class Recorder final : public core::decide::DecisionBackend {
 public:
  // decide() is const in the interface, which is why the list of recorded states is mutable.
  DecideResult<Decision> decide(const DecideRequest& request) const override {
    states.push_back(request.state);
    Decision d;
    d.provider = "inner";
    d.model = "m";
    d.answers.emplace("q", core::decide::NoulAnswer{0.25F});
    return d;
  }
  bool calibrated() const override { return false; }
  std::string describe() const override { return "cmd:judge"; }
  mutable std::vector<core::Json> states;
};

// The state may be any JSON value, not only an object. The one question "q" matches the key that
// Recorder answers.
DecideRequest with_state(std::string_view state) {
  return {*core::parse_json(state), {{"q", core::decide::NoulQuestion{"yes?", std::nullopt}}}, std::nullopt};
}

TEST(PseudonymizingDecider, StringsChangeKeysAndOtherValuesStayAndTokensAreStable) {
  auto inner = std::make_shared<Recorder>();
  auto wrapper = PseudonymizingDecider::around(inner);
  ASSERT_TRUE(wrapper) << wrapper.error().to_string();
  // The wrapper adds its own mark to the inner description and passes calibrated() through.
  EXPECT_EQ((*wrapper)->describe(), "cmd:judge+anon");
  EXPECT_FALSE((*wrapper)->calibrated());

  // The same address is used as a key and inside a value, to show that only the value changes.
  auto first = (*wrapper)->decide(with_state(R"({"bob@example.com": "write to bob@example.com", "n": 1, "ok": true})"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->provider, "inner");
  EXPECT_FLOAT_EQ(std::get<core::decide::NoulAnswer>(first->answers.at("q")).p, 0.25F);
  const core::Json& sent = inner->states.at(0);
  ASSERT_TRUE(sent.contains("bob@example.com"));  // keys are never transformed
  // This is a copy, not a reference: the next decide() appends to states and may move its
  // elements, after which sent must not be used.
  const std::string text = sent.at("bob@example.com").get<std::string>();
  EXPECT_EQ(text.find("bob@example.com"), std::string::npos) << text;
  EXPECT_EQ(sent.at("n"), 1);
  EXPECT_EQ(sent.at("ok"), true);

  // A bare string as the whole state is transformed too.
  ASSERT_TRUE((*wrapper)->decide(with_state(R"("write to bob@example.com")")));
  EXPECT_EQ(inner->states.at(1).get<std::string>(), text);  // same wrapper, same token

  ASSERT_TRUE((*wrapper)->decide(with_state(R"([1, 2.5, null, false])")));
  EXPECT_EQ(core::write_sorted(inner->states.at(2)), "[1,2.5,null,false]");
}

}  // namespace
}  // namespace kelno::llm::decide
