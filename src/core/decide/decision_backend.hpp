#pragma once
// Every way of answering decision questions is one of these: an endpoint,
// a command, an emulating model, a chain of them, a pseudonymizing wrapper.
// Held by shared ownership and called through shared references from
// several threads at once, so state a backend changes between calls lives
// behind its own lock or atomic.
#include <string>

#include "core/decide/decision.hpp"

namespace kelno::core::decide {

class DecisionBackend {
 public:
  DecisionBackend() = default;
  DecisionBackend(const DecisionBackend&) = delete;
  DecisionBackend& operator=(const DecisionBackend&) = delete;
  virtual ~DecisionBackend() = default;

  // Validates the request before spending any time, then answers every
  // question within the request's timeout (else the backend's own limit).
  virtual DecideResult<Decision> decide(const DecideRequest& request) const = 0;
  // Cheap, never fails, no network.
  virtual bool calibrated() const = 0;
  virtual std::string describe() const = 0;
};

}  // namespace kelno::core::decide
