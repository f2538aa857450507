/*
 * Turns text into vectors by running an external command once per text. Creation splits the
 * command line and makes one probe run, whose vector length becomes the width that embed_as later
 * demands of each result. Batches go through embed_as text by text, and each run goes through
 * run_as, which starts the process and parses its output.
 */
#include "store/recall/command_embed.hpp"

#include "core/kelno_error.hpp"
#include "store/recall/command_line.hpp"

namespace kelno::store {

core::Result<std::unique_ptr<CommandEmbed>> CommandEmbed::create(std::string_view command,
                                                                  std::optional<std::string> model,
                                                                  SharedCommandDeadline deadline) {
  auto argv = split_command(command);
  if (argv.empty()) return std::unexpected(core::KelnoError::validation("embed command is empty"));
  std::unique_ptr<CommandEmbed> backend(new CommandEmbed(std::move(argv), model.value_or("command"), std::move(deadline)));
  // The probe uses run_as, not embed_as: dim_ is still 0 here, so the width check would reject any
  // non-empty vector.
  KELNO_TRY(Vector probe, backend->run_as("dimension probe", false));
  if (probe.empty()) return std::unexpected(core::KelnoError::validation("embed command returned an empty vector"));
  backend->dim_ = probe.size();
  return backend;
}

core::Result<Vector> CommandEmbed::run_as(std::string_view text, bool as_query) const {
  KELNO_TRY(std::string output,
            run_command("embed", argv_, text, {{"KELNO_EMBED_INPUT", as_query ? "query" : "document"}},
                        command_timeout(deadline_)));
  auto values = parse_float_array(output);
  if (!values) {
    return std::unexpected(
        core::KelnoError::validation("embed command output must be a JSON array of numbers: " + values.error()));
  }
  return std::move(*values);
}

core::Result<Vector> CommandEmbed::embed_as(std::string_view text, bool as_query) {
  KELNO_TRY(Vector v, run_as(text, as_query));
  if (v.size() != dim_) {
    return std::unexpected(core::KelnoError::validation("embed command returned " + std::to_string(v.size()) +
                                                        " dims, expected " + std::to_string(dim_)));
  }
  return v;
}

core::Result<std::vector<Vector>> CommandEmbed::embed_batch(std::span<const std::string> texts, bool as_query) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  // The texts run one after another, each with its own timeout, so three texts may take up to
  // three timeouts. The first failure discards the vectors already made.
  for (const auto& text : texts) {
    KELNO_TRY(Vector v, embed_as(text, as_query));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace kelno::store
