#pragma once
// A host program serving as one more analyzer. It is probed once when the
// analyzer is built, which gives it its identity, and started afresh on
// every pass with a bounded batch of grains on standard input; its findings
// come back on standard output as JSON. The program runs without a shell,
// with the host's environment less every registered secret, for at most
// 300 seconds a run. "analyzer_cmd" names it in every message.
//
//   probe request   {"loop_analyzer":1,"op":"probe"}
//   probe reply     {"id":…,"title":…,"description":…}        (all optional)
//   analyze request {"loop_analyzer":1,"op":"analyze","now_ms":…,
//                    ["watermark_ms":…,] "grains":[{hash, grain_type,
//                    namespace, created_at_ms, [valid_to_ms,]
//                    [superseded_by,] fields}, …]}
//   analyze reply   {"findings":[{target, summary, severity, evidence,
//                    guidance, confidence, importance}, …]}   (all optional)
//
// A reply with a repeated key, a null or a wrongly typed member anywhere
// is unreadable: an unreadable probe gives a derived identity, an
// unreadable analyze reply gives no findings. Neither is an error.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loop/analyzer/analyzer.hpp"

namespace kelno::loop {

inline constexpr std::size_t kCommandGrainCap = 2000;

// One finding as the command reports it, defaults filled in.
struct ExternalFinding {
  std::string target;
  std::string summary;
  std::string severity;
  std::vector<std::string> evidence;
  std::string guidance;
  double confidence = 0.0;
  double importance = 0.0;
};

class CommandAnalyzer final : public Analyzer {
 public:
  // Splits `cmd` at white space and probes it. LOP-E030 for the analyzer
  // "command" when the line is empty or the probe cannot be run to a
  // successful exit with UTF-8 output.
  static LoopResult<std::unique_ptr<CommandAnalyzer>> create(std::string_view cmd);

  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override;
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  CommandAnalyzer(std::vector<std::string> argv, AnalyzerManifest manifest)
      : argv_(std::move(argv)), manifest_(std::move(manifest)) {}

  std::vector<std::string> argv_;
  AnalyzerManifest manifest_;
};

namespace external {

inline constexpr std::string_view kProbeRequest = R"({"loop_analyzer":1,"op":"probe"})";

// The command's standard output as text, or the message of what went wrong
// (spawn, deadline, exit status, output not UTF-8, in that order).
std::expected<std::string, std::string> run(std::span<const std::string> argv, std::string_view input);

// The name a command gets when its probe names none: the program word's
// last path part without trailing ".sh" then ".py" suffixes, every
// character but ASCII letters and digits as "_", outer "_" removed;
// "external" when nothing is left.
std::string derived_name(std::string_view program);

// The analyze request for these grains, compact.
std::string analyze_request(const AnalyzeCtx& ctx, std::span<const GrainRecord> grains);

// The findings of a reply, or none when the reply is unreadable.
std::optional<std::vector<ExternalFinding>> read_findings(std::string_view output);

}  // namespace external

// A finding with a blank target or summary yields nothing.
std::optional<RecDraft> to_draft(const ExternalFinding& finding);

}  // namespace kelno::loop
