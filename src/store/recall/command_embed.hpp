#pragma once
// The embedding backend that runs a host-configured command once per text:
// the text on standard input, a JSON array of numbers on standard output,
// and KELNO_EMBED_INPUT ("query" or "document") telling the command which
// role the text plays. The width is learned by one probe run at
// construction. Immutable afterwards; keeps no child between calls.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/recall/command_deadline.hpp"
#include "store/recall/embed_backend.hpp"

namespace kelno::store {

class CommandEmbed final : public EmbedBackend {
 public:
  // Splits `command` (no shell) and runs the dimension probe. Every run,
  // the probe included, is bounded by `deadline` (command_deadline.hpp).
  static core::Result<std::unique_ptr<CommandEmbed>> create(std::string_view command,
                                                             std::optional<std::string> model,
                                                             SharedCommandDeadline deadline = nullptr);

  // One run of the command; the width is not checked.
  core::Result<Vector> run_as(std::string_view text, bool as_query) const;

  std::size_t dim() const override { return dim_; }
  core::Result<Vector> embed(std::string_view text) override { return embed_as(text, false); }
  std::string model() const override { return model_; }
  core::Result<Vector> embed_as(std::string_view text, bool as_query) override;
  core::Result<std::vector<Vector>> embed_batch(std::span<const std::string> texts, bool as_query) override;

 private:
  CommandEmbed(std::vector<std::string> argv, std::string model, SharedCommandDeadline deadline)
      : argv_(std::move(argv)), model_(std::move(model)), deadline_(std::move(deadline)) {}

  std::vector<std::string> argv_;
  std::string model_;
  SharedCommandDeadline deadline_;
  std::size_t dim_ = 0;
};

}  // namespace kelno::store
