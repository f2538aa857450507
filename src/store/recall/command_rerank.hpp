#pragma once
// The reranker that runs a host-configured command once per rerank: a JSON
// object {"docs": [...], "query": "..."} on standard input, a JSON array of
// one number per candidate on standard output. Constructing it does not run
// the command, so a broken command shows only when recall reranks.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/recall/command_deadline.hpp"
#include "store/recall/rerank_backend.hpp"

namespace kelno::store {

class CommandRerank final : public RerankBackend {
 public:
  // Splits `command` (no shell); does not run it. Each run is bounded by
  // `deadline` (command_deadline.hpp).
  static core::Result<std::unique_ptr<CommandRerank>> create(std::string_view command,
                                                              std::optional<std::string> model,
                                                              SharedCommandDeadline deadline = nullptr);

  core::Result<std::vector<float>> rerank(std::string_view query, std::span<const std::string> candidates) override;
  std::string model() const override { return model_; }

 private:
  CommandRerank(std::vector<std::string> argv, std::string model, SharedCommandDeadline deadline)
      : argv_(std::move(argv)), model_(std::move(model)), deadline_(std::move(deadline)) {}

  std::vector<std::string> argv_;
  std::string model_;
  SharedCommandDeadline deadline_;
};

}  // namespace kelno::store
