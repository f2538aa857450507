/*
 * Drives a chain of decision backends with scripted members and checks which of them are asked,
 * with how much time, and which error comes out. A helper builds the chain and keeps plain
 * pointers to its members, so that a test can read their call counts after `decide` has returned.
 * The time tests rely on real pauses and on one budget that the members share in order. The last
 * test covers how the text of a chain's specification is turned into backends or refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "llm/decide/chain.hpp"

namespace kelno::llm::decide {
namespace {

using core::decide::Decision;
using core::decide::DecideError;
using core::decide::DecideRequest;
using core::decide::DecideResult;

// Answers or fails as told, after an optional pause; counts its calls.
class ScriptedBackend final : public core::decide::DecisionBackend {
 public:
  // Without a `failure` the backend answers; with one it returns that same error on every call.
  ScriptedBackend(std::string name, std::optional<DecideError> failure, bool calibrated = true,
           std::chrono::milliseconds pause = {})
      : name_(std::move(name)), failure_(std::move(failure)), calibrated_(calibrated), pause_(pause) {}

  DecideResult<Decision> decide(const DecideRequest& request) const override {
    // Counted before the pause and the failure, so a call that fails is seen as well.
    ++calls;
    last_timeout = request.timeout;
    // The pause ignores `request.timeout`, which lets a member overrun the time it was given.
    std::this_thread::sleep_for(pause_);
    if (failure_) return std::unexpected(*failure_);
    Decision d;
    d.provider = name_;
    d.answers.emplace("q", core::decide::NoulAnswer{1.0F});
    return d;
  }
  bool calibrated() const override { return calibrated_; }
  std::string describe() const override { return name_; }

  // Mutable because `decide` is const. `last_timeout` holds what the chain passed on, which may
  // differ from the timeout in the test's own request; tests read it after `decide` has returned.
  mutable std::atomic<int> calls{0};
  mutable std::optional<std::chrono::nanoseconds> last_timeout;

 private:
  std::string name_;
  std::optional<DecideError> failure_;
  bool calibrated_;
  std::chrono::milliseconds pause_;
};

// Leaves the timeout unset, so the chain's own budget applies unless a test fills it in. The key
// `q` is the one under which `ScriptedBackend` answers.
DecideRequest decide_request() {
  return {core::Json("state"), {{"q", core::decide::NoulQuestion{"yes?", std::nullopt}}}, std::nullopt};
}

// The chain owns the backends and `members` merely points at them, so those pointers are valid no
// longer than `chain` lives.
struct Built {
  std::unique_ptr<Chain> chain;
  std::vector<ScriptedBackend*> members;
};

Built chain_of(std::vector<std::unique_ptr<ScriptedBackend>> members, std::chrono::milliseconds timeout) {
  Built b;
  std::vector<std::unique_ptr<core::decide::DecisionBackend>> owned;
  for (auto& m : members) {
    // The pointer has to be taken before the move on the next line, which leaves `m` null.
    b.members.push_back(m.get());
    owned.push_back(std::move(m));
  }
  b.chain = std::make_unique<Chain>(std::move(owned), timeout);
  return b;
}

template <class... T>
std::vector<std::unique_ptr<ScriptedBackend>> members(std::unique_ptr<T>... m) {
  // Filled by `push_back` because an initializer list would have to copy its elements, and a
  // `unique_ptr` cannot be copied. The fold keeps the arguments in order, which is the order of
  // the chain.
  std::vector<std::unique_ptr<ScriptedBackend>> out;
  (out.push_back(std::move(m)), ...);
  return out;
}

template <class... A>
std::unique_ptr<ScriptedBackend> scripted(A&&... args) {
  return std::make_unique<ScriptedBackend>(std::forward<A>(args)...);
}

TEST(DecideChain, FallsThroughRecoverableFailuresAndStopsAtTheOthers) {
  struct Case {
    std::optional<DecideError> first;
    bool second_asked;
  };
  // The final flag does not settle the matter: it is false for 404, where the next backend is
  // asked, and also for 400 and 422, where the chain stops. Invalid questions and pseudonymization
  // errors stop it too.
  const Case cases[] = {
      {DecideError::provider("a", "busy", 503, true), true},
      {DecideError::rate_limited("a", 30), true},
      {DecideError::malformed("x"), true},
      {DecideError::provider("a", "gone", 404, false), true},
      {DecideError::provider("a", "bad", 400, false), false},
      {DecideError::provider("a", "bad", 422, false), false},
      {DecideError::invalid_question("x"), false},
      {DecideError::pseudonymization("x"), false},
  };
  for (const Case& c : cases) {
    // Two seconds is ample for members that do not pause, so the kind of error decides the outcome
    // and not the budget.
    auto b = chain_of(members(scripted("a", c.first), scripted("b", std::nullopt)), std::chrono::milliseconds(2000));
    auto d = b.chain->decide(decide_request());
    EXPECT_EQ(b.members[1]->calls.load(), c.second_asked ? 1 : 0) << c.first->to_string();
    if (c.second_asked) {
      ASSERT_TRUE(d) << d.error().to_string();
      EXPECT_EQ(d->provider, "b");
    } else {
      ASSERT_FALSE(d);
      // An error that stops the chain is passed on as it is, without the "every decision backend
      // failed" summary.
      EXPECT_EQ(d.error().to_string(), c.first->to_string());
    }
  }
}

TEST(DecideChain, SharesOneBudgetAndRecordsWhatWasNotTried) {
  // The first member pauses for 80 ms against a budget of 50 ms, so nothing is left for the
  // second. It is not called, yet the summary lists it with the reason.
  auto b = chain_of(members(scripted("slow", DecideError::deadline("late"), true, std::chrono::milliseconds(80)),
                            scripted("next", std::nullopt)),
                    std::chrono::milliseconds(50));
  auto d = b.chain->decide(decide_request());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(),
            "DEC-E005: every decision backend failed: slow \xE2\x86\x92 DEC-E004: decision deadline exceeded: late; "
            "next \xE2\x86\x92 DEC-E004: decision deadline exceeded: not tried: the 50 ms budget was spent");
  EXPECT_EQ(b.members[1]->calls.load(), 0);
  ASSERT_TRUE(b.members[0]->last_timeout);
  EXPECT_LE(*b.members[0]->last_timeout, std::chrono::milliseconds(50));

  // A request's own timeout replaces the chain's.
  auto own = decide_request();
  own.timeout = std::chrono::milliseconds(500);
  auto c = chain_of(members(scripted("a", std::nullopt)), std::chrono::milliseconds(1));
  ASSERT_TRUE(c.chain->decide(own));
  // The chain's budget is 1 ms, so more than 100 ms here can only come from the request's 500 ms.
  // The wide margin allows for time lost before the call.
  EXPECT_GT(*c.members[0]->last_timeout, std::chrono::milliseconds(100));
}

// Fails once less than a millisecond of its deadline is left.
class Overstaying final : public core::decide::DecisionBackend {
 public:
  DecideResult<Decision> decide(const DecideRequest& request) const override {
    // Relies on the chain setting a timeout, since the request itself carries none. With 30 ms the
    // loop ends at about 29.6 ms. It spins because a sleep could overshoot by more than the 0.4 ms
    // that must remain.
    const auto until = std::chrono::steady_clock::now() + *request.timeout - std::chrono::microseconds(400);
    while (std::chrono::steady_clock::now() < until) {
    }
    return std::unexpected(DecideError::deadline("late"));
  }
  bool calibrated() const override { return true; }
  std::string describe() const override { return "overstaying"; }
};

TEST(DecideChain, LessThanAMillisecondLeftCountsAsSpent) {
  // Assembled by hand because `chain_of` accepts `ScriptedBackend` members only.
  std::vector<std::unique_ptr<core::decide::DecisionBackend>> owned;
  owned.push_back(std::make_unique<Overstaying>());
  auto next = std::make_unique<ScriptedBackend>("next", std::nullopt);
  ScriptedBackend* seen = next.get();
  owned.push_back(std::move(next));
  Chain chain(std::move(owned), std::chrono::milliseconds(30));
  auto d = chain.decide(decide_request());
  ASSERT_FALSE(d);
  // About 0.4 ms is left at this point, which is not yet zero but would become 0 in whole
  // milliseconds.
  EXPECT_EQ(seen->calls.load(), 0) << "started with a deadline that rounds to 0 ms";
  EXPECT_NE(d.error().to_string().find("next \xE2\x86\x92 DEC-E004: decision deadline exceeded: not tried: the 30 ms "
                                       "budget was spent"),
            std::string::npos)
      << d.error().to_string();
}

TEST(DecideChain, EmptyChainInvalidRequestCalibrationAndDescription) {
  auto empty = chain_of({}, std::chrono::milliseconds(10));
  EXPECT_EQ(empty.chain->decide(decide_request()).error().to_string(),
            "DEC-E001: decision backend not configured: the decision chain is empty");
  // With no members there is none that lacks calibration, so an empty chain counts as calibrated
  // even though it cannot decide. Below, one uncalibrated member is enough to make the chain
  // uncalibrated.
  EXPECT_TRUE(empty.chain->calibrated());

  auto b = chain_of(members(scripted("a", std::nullopt), scripted("b", std::nullopt, false)),
                    std::chrono::milliseconds(10));
  EXPECT_FALSE(b.chain->calibrated());
  EXPECT_EQ(b.chain->describe(), "a,b");
  auto bad = decide_request();
  bad.questions.clear();
  EXPECT_EQ(b.chain->decide(bad).error().to_string(), "DEC-E006: invalid decision question: no questions");
  // The request without questions is refused before the first member is asked.
  EXPECT_EQ(b.members[0]->calls.load(), 0);
}

TEST(DecideChain, ProviderEntriesRefusedByName) {
  // Provider names are trimmed and lowercased before they are looked up: `Oracle` is reported as
  // "oracle", and `CMD` is recognised as cmd.
  const std::pair<std::string, std::string> cases[] = {
      {"", "spec has an empty entry (stray comma?)"},
      {"CMD: judge", "cmd is not a spec entry"},
      {"Oracle:x", "unknown decision provider \"oracle\""},
      {"llm", "llm: needs an LLM spec, e.g. llm:ollama:qwen3.5:4b"},
      {"llm:nosuch:qwen", "llm:nosuch:qwen: LOP-E050 LLM backend error: unknown provider \"nosuch\""},
      {" Vardomek : Zunel-X", "vardomek: "},
  };
  for (const auto& [entry, text] : cases) {
    auto backend = resolve_entry(entry, env_lookup);
    ASSERT_FALSE(backend) << entry;
    // `rfind` with position 0 tests for a prefix, so whatever follows the listed text is left
    // unchecked.
    EXPECT_EQ(backend.error().to_string().rfind("DEC-E001: decision backend not configured: " + text, 0), 0U)
        << backend.error().to_string();
  }
  auto llm = resolve_entry("llm:ollama:Qwen", env_lookup);
  ASSERT_TRUE(llm) << llm.error().to_string();
  // The case of the model name is kept, unlike that of the provider.
  EXPECT_EQ((*llm)->describe(), "llm:ollama:Qwen");
  auto chain = resolve_chain(std::string_view("  "), std::nullopt, std::chrono::milliseconds(10));
  ASSERT_TRUE(chain);
  // A blank specification is no error: the call succeeds and holds no chain.
  EXPECT_FALSE(chain->has_value());
  auto trailing = resolve_chain(std::string_view("oracle,"), std::nullopt, std::chrono::milliseconds(10));
  // The common prefix "DEC-E001: decision backend not configured: " is 43 characters long, so the
  // unknown provider is the first thing reported, ahead of the empty entry after the comma.
  EXPECT_EQ(trailing.error().to_string().find("unknown decision provider"), 43U);
}

}  // namespace
}  // namespace kelno::llm::decide
