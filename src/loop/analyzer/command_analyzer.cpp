#include "loop/analyzer/command_analyzer.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "llm/command/command_llm.hpp"
#include "llm/proc/run_argv.hpp"
#include "loop/analyzer/findings.hpp"

namespace kelno::loop {
namespace {

constexpr std::string_view kFlag = "analyzer_cmd";
constexpr std::chrono::seconds kRunLimit{300};
constexpr std::array<std::string_view, 5> kGrainTypes = {"fact", "observation", "tool", "skill", "goal"};

// Reads an optional member of a reply object into `out`; false when it is
// present with another type (null included).
bool read_string_field(const core::Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_number_field(const core::Json& object, const char* key, double& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

std::optional<core::Json> parse_output_object(std::string_view output) {
  auto parsed = core::parse_json(core::trim_white_space(output));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

struct Probe {
  std::string id;
  std::string title;
  std::string description;
};

Probe read_probe(std::string_view output) {
  Probe p;
  auto object = parse_output_object(output);
  if (!object) return {};
  if (!read_string_field(*object, "id", p.id) || !read_string_field(*object, "title", p.title) ||
      !read_string_field(*object, "description", p.description)) {
    return {};
  }
  return p;
}

std::optional<ExternalFinding> read_finding(const core::Json& value) {
  if (!value.is_object()) return std::nullopt;
  ExternalFinding f;
  if (!read_string_field(value, "target", f.target) || !read_string_field(value, "summary", f.summary) ||
      !read_string_field(value, "severity", f.severity) || !read_string_field(value, "guidance", f.guidance) ||
      !read_number_field(value, "confidence", f.confidence) || !read_number_field(value, "importance", f.importance)) {
    return std::nullopt;
  }
  if (auto it = value.find("evidence"); it != value.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const core::Json& e : *it) {
      if (!e.is_string()) return std::nullopt;
      f.evidence.push_back(e.get<std::string>());
    }
  }
  return f;
}

Severity severity_of(std::string_view text) {
  std::string s(core::trim_white_space(text));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "high") return Severity::High;
  if (s == "medium" || s == "med") return Severity::Medium;
  if (s == "info") return Severity::Info;
  return Severity::Low;
}

double unit_or(double value, double fallback) { return value > 0.0 ? std::min(value, 1.0) : fallback; }

}  // namespace

namespace external {

std::expected<std::string, std::string> run(std::span<const std::string> argv, std::string_view input) {
  auto out = llm::proc::run_argv(argv, input, kRunLimit);
  if (!out) return std::unexpected(llm::proc::spawn_failure(kFlag, argv.front(), out.error()));
  if (auto failed = llm::proc::run_failure(kFlag, *out)) return std::unexpected(std::move(*failed));
  if (auto fault = llm::command::utf8_fault(out->stdout_bytes)) {
    return std::unexpected(std::string(kFlag) + " stdout not UTF-8: " + *fault);
  }
  return std::move(out->stdout_bytes);
}

std::string derived_name(std::string_view program) {
  std::string_view name = program;
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  while (name.ends_with(".sh")) name.remove_suffix(3);
  while (name.ends_with(".py")) name.remove_suffix(3);
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = core::decode_utf8(name, pos);
    const bool ascii_alnum = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    out += ascii_alnum ? static_cast<char>(c) : '_';
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "external";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  return out;
}

std::string analyze_request(const AnalyzeCtx& ctx, std::span<const GrainRecord> grains) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  w.key("loop_analyzer").integer(1);
  w.key("op").string("analyze");
  w.key("now_ms").integer(ctx.now_ms);
  if (ctx.watermark_ms) w.key("watermark_ms").integer(*ctx.watermark_ms);
  w.key("grains").begin_array();
  for (const GrainRecord& g : grains) {
    w.begin_object();
    w.key("hash").string(g.hash);
    w.key("grain_type").string(g.grain_type);
    w.key("namespace").string(g.ns);
    w.key("created_at_ms").integer(g.created_at_ms);
    if (g.valid_to_ms) w.key("valid_to_ms").integer(*g.valid_to_ms);
    if (g.superseded_by) w.key("superseded_by").string(*g.superseded_by);
    w.key("fields").sorted(g.fields);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

std::optional<std::vector<ExternalFinding>> read_findings(std::string_view output) {
  auto object = parse_output_object(output);
  if (!object) return std::nullopt;
  std::vector<ExternalFinding> findings;
  auto it = object->find("findings");
  if (it == object->end()) return findings;
  if (!it->is_array()) return std::nullopt;
  for (const core::Json& value : *it) {
    auto finding = read_finding(value);
    if (!finding) return std::nullopt;
    findings.push_back(std::move(*finding));
  }
  return findings;
}

}  // namespace external

std::optional<RecDraft> to_draft(const ExternalFinding& finding) {
  if (core::is_blank(finding.target) || core::is_blank(finding.summary)) return std::nullopt;
  RecDraft d;
  d.target = finding.target;
  d.summary.template_id = "command.finding";
  d.summary.args["text"] = finding.summary;
  d.evidence = finding.evidence;
  core::Json data = {{"source", "command"}};
  if (!core::is_blank(finding.guidance)) data["guidance"] = finding.guidance;
  d.proposal = DataProposal{std::move(data)};
  d.confidence = unit_or(finding.confidence, 0.5);
  d.importance = unit_or(finding.importance, 0.3);
  d.severity = severity_of(finding.severity);
  d.action_kind = ActionKind::Flag;
  return d;
}

LoopResult<std::unique_ptr<CommandAnalyzer>> CommandAnalyzer::create(std::string_view cmd) {
  std::vector<std::string> argv = llm::command::split_command(cmd);
  if (argv.empty()) return std::unexpected(LoopError::analyzer_failed("command", "analyzer_cmd is empty"));
  auto output = external::run(argv, external::kProbeRequest);
  if (!output) return std::unexpected(LoopError::analyzer_failed("command", std::move(output.error())));
  const Probe probe = read_probe(*output);

  AnalyzerManifest m;
  const std::string_view given_id = core::trim_white_space(probe.id);
  if (given_id.empty()) {
    m.id = "command." + external::derived_name(argv.front()) + "/1";
  } else if (given_id.find('/') != std::string_view::npos) {
    m.id = std::string(given_id);
  } else {
    m.id = std::string(given_id) + "/1";
  }
  m.title = core::is_blank(probe.title) ? m.id : probe.title;
  m.description = core::is_blank(probe.description) ? "External analyzer: " + std::string(cmd) : probe.description;
  m.auto_apply_eligible = false;
  m.default_on = true;
  m.tier = Tier::T0;
  m.trust_class = TrustClass::Command;
  return std::unique_ptr<CommandAnalyzer>(new CommandAnalyzer(std::move(argv), std::move(m)));
}

LoopResult<std::vector<RecDraft>> CommandAnalyzer::analyze(const AnalyzeCtx& ctx) const {
  std::vector<GrainRecord> grains;
  for (std::string_view type : kGrainTypes) {
    if (grains.size() >= kCommandGrainCap) break;
    // A type the view cannot read contributes nothing; the others still go.
    auto read = ctx.grains_of_type(type, all_grains_query());
    if (!read) continue;
    grains.insert(grains.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  }
  if (grains.size() > kCommandGrainCap) grains.resize(kCommandGrainCap);

  auto output = external::run(argv_, external::analyze_request(ctx, grains));
  if (!output) return std::unexpected(LoopError::analyzer_failed(manifest_.id, std::move(output.error())));
  std::vector<RecDraft> drafts;
  auto findings = external::read_findings(*output);
  if (!findings) return drafts;
  for (const ExternalFinding& f : *findings)
    if (auto d = to_draft(f)) drafts.push_back(std::move(*d));
  return drafts;
}

}  // namespace kelno::loop
