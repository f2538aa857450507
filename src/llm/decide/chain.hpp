#pragma once
// The host's decider configuration turned into one backend: a chain that
// asks its members in order and returns the first decision, all within one
// shared time budget. The configuration is a comma-separated list of
// provider entries, an optional command line appended last, and a timeout;
// from the host or from KELNO_DECIDE, KELNO_DECIDE_CMD and
// KELNO_DECIDE_TIMEOUT_MS.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decide/decision_backend.hpp"

namespace kelno::llm::decide {

inline constexpr std::chrono::milliseconds kDefaultDecideTimeout{2000};

using SharedDecider = std::shared_ptr<const core::decide::DecisionBackend>;
// A variable's value when it is set, valid text and not blank.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

class Chain final : public core::decide::DecisionBackend {
 public:
  Chain(std::vector<std::unique_ptr<core::decide::DecisionBackend>> backends, std::chrono::nanoseconds timeout)
      : backends_(std::move(backends)), timeout_(timeout) {}

  core::decide::DecideResult<core::decide::Decision> decide(const core::decide::DecideRequest& request) const override;
  bool calibrated() const override;
  std::string describe() const override;

 private:
  std::vector<std::unique_ptr<core::decide::DecisionBackend>> backends_;
  std::chrono::nanoseconds timeout_;
};

// The process environment, as the entries and env_chain read it.
std::optional<std::string> env_lookup(std::string_view name);

core::decide::DecideResult<std::unique_ptr<core::decide::DecisionBackend>> resolve_entry(std::string_view entry,
                                                                                        const EnvLookup& lookup);

// None when neither a spec nor a command is configured.
core::decide::DecideResult<std::optional<SharedDecider>> resolve_chain(std::optional<std::string_view> spec,
                                                                       std::optional<std::string_view> cmd,
                                                                       std::chrono::nanoseconds timeout);

// The timeout variable is checked first, also when nothing else is set.
core::decide::DecideResult<std::optional<SharedDecider>> env_chain();

}  // namespace kelno::llm::decide
