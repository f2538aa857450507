#pragma once
// What a replay starts from: the host's request (a candidate configuration
// and a window), its resolution against the loop clock, and the step syntax
// shared by the window and the step. Resolution reads no memory.
//
// Request keys, all optional, null counting as absent, anything else
// refused; also readable as a positional array in this order:
//   config      analyzer id -> analyzer configuration
//   policy      a host loop policy
//   window      a stride ("90d"): replay the last span of that length
//   since_ms    epoch milliseconds: replay from here (not with window)
//   step        "per-pass" (default) or a stride
//   namespaces  what an analyzer reads when its configuration names none
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loop/records/loop_persisted.hpp"
#include "loop/records/policy.hpp"

namespace kelno::loop {

class ReplayStep {
 public:
  static ReplayStep per_pass() { return ReplayStep(0); }
  // `ms` > 0.
  static ReplayStep stride(std::int64_t ms) { return ReplayStep(ms); }

  // "per-pass"/"per_pass" in any letter case, or ASCII digits with an
  // optional unit d, h, m, s, ms (none is ms), above 0 and within i64
  // milliseconds, after trimming white space.
  static std::optional<ReplayStep> parse(std::string_view text);

  bool is_per_pass() const { return stride_ms_ == 0; }
  std::int64_t stride_ms() const { return stride_ms_; }
  // "per_pass" or "stride:{ms}ms".
  std::string label() const;

  friend bool operator==(const ReplayStep&, const ReplayStep&) = default;

 private:
  explicit ReplayStep(std::int64_t ms) : stride_ms_(ms) {}
  std::int64_t stride_ms_;
};

struct ReplayOptions {
  std::optional<std::int64_t> since_ms;  // none: from the first recorded pass
  ReplayStep step = ReplayStep::per_pass();
  std::vector<std::string> namespaces;
  std::int64_t until_ms = 0;

  static LoopResult<ReplayOptions> from_args(const std::optional<std::string>& window,
                                             std::optional<std::int64_t> since_ms,
                                             const std::optional<std::string>& step,
                                             std::vector<std::string> namespaces, std::int64_t now_ms);
  friend bool operator==(const ReplayOptions&, const ReplayOptions&) = default;
};

struct ReplayCandidate {
  std::optional<Policy> policy;  // none: the policy in force
  AnalyzerConfigMap config;
  friend bool operator==(const ReplayCandidate&, const ReplayCandidate&) = default;
};

struct ReplayRequest {
  AnalyzerConfigMap config;
  std::optional<Policy> policy;
  std::optional<std::string> window;
  std::optional<std::int64_t> since_ms;
  std::optional<std::string> step;
  std::vector<std::string> namespaces;

  // LOP-E011 "replay request: {reader message}".
  static LoopResult<ReplayRequest> from_json(std::string_view text);
  LoopResult<std::pair<ReplayCandidate, ReplayOptions>> resolve(std::int64_t now_ms) &&;
};

}  // namespace kelno::loop
