#pragma once
// The recall reranker a memory handle may hold: scores candidate texts
// against a query. Hybrid recall treats a failure, or an answer of the wrong
// length, as a rerank that did not happen and keeps its fusion order.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelno::store {

class RerankBackend {
 public:
  RerankBackend() = default;
  RerankBackend(const RerankBackend&) = delete;
  RerankBackend& operator=(const RerankBackend&) = delete;
  virtual ~RerankBackend() = default;

  // One score per candidate, in candidate order, higher meaning more
  // relevant. The scale is the backend's own.
  virtual core::Result<std::vector<float>> rerank(std::string_view query,
                                                  std::span<const std::string> candidates) = 0;
  // A label for the backend.
  virtual std::string model() const = 0;
};

}  // namespace kelno::store
