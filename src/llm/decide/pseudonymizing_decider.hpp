#pragma once
// A decision backend around another one that never lets a request leave
// with the state in the clear: every string of the state is pseudonymized
// with this wrapper's own session anonymizer before the inner backend is
// asked. Questions go out unchanged and the decision comes back unchanged
// (nothing is rehydrated). A value keeps its token for the wrapper's life.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/anon/session_anonymizer.hpp"
#include "core/decide/decision_backend.hpp"

namespace kelno::llm::decide {

class PseudonymizingDecider final : public core::decide::DecisionBackend {
 public:
  PseudonymizingDecider(std::shared_ptr<const core::decide::DecisionBackend> inner,
                        core::anon::SessionAnonymizer anonymizer)
      : inner_(std::move(inner)), anonymizer_(std::move(anonymizer)) {}

  // The default policy with scope "session".
  static core::Result<std::shared_ptr<PseudonymizingDecider>> around(
      std::shared_ptr<const core::decide::DecisionBackend> inner);

  // DEC-E008 "pseudonymize state: {}" when the transform fails; the inner
  // backend is then not called.
  core::decide::DecideResult<core::decide::Decision> decide(const core::decide::DecideRequest& request) const override;
  bool calibrated() const override { return inner_->calibrated(); }
  std::string describe() const override { return inner_->describe() + "+anon"; }

 private:
  std::shared_ptr<const core::decide::DecisionBackend> inner_;
  // Held only for the transform, never while the inner backend works.
  mutable std::mutex mutex_;
  mutable core::anon::SessionAnonymizer anonymizer_;
  const std::vector<std::string> known_;
};

// Strings transformed, keys and other values kept; the first error ends it.
core::Result<core::Json> pseudonymize_value(core::anon::SessionAnonymizer& anonymizer,
                                            const std::vector<std::string>& known, const core::Json& value);

}  // namespace kelno::llm::decide
