#pragma once
// A language model as the loop and the decision protocol see it: one
// request text in, one reply text out. Implementations are called through
// shared references from several threads at once (a decision call may give
// up waiting while its worker keeps using the model), so they keep no
// unguarded state between calls.
#include <expected>
#include <string>
#include <string_view>

#include "llm/loop_error.hpp"

namespace kelno::llm {

class LlmBackend {
 public:
  LlmBackend() = default;
  LlmBackend(const LlmBackend&) = delete;
  LlmBackend& operator=(const LlmBackend&) = delete;
  virtual ~LlmBackend() = default;

  // Fixed for the backend's life.
  virtual std::string model() const = 0;
  // May take long; failures are LOP-E050 with a detail text.
  virtual std::expected<std::string, LoopError> complete(std::string_view prompt) const = 0;
};

}  // namespace kelno::llm
