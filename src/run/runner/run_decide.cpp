// Decision effects: a decision node's pinned questions, or the step
// machine's own fold and tool-offer questions, answered by the host's
// decision backend. Never ends the drive: every problem is a failed effect.
#include "run/runner/run_decide.hpp"

#include "core/decide/decide_error.hpp"
#include "core/decide/decision.hpp"
#include "core/decide/decision_backend.hpp"
#include "core/decide/question.hpp"
#include "core/json/json_writer.hpp"
#include "core/schema/instance_validator.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/runner/runner.hpp"

namespace kelno::run::runner {

namespace {

using run_core::EffectOutcome;
using run_core::FailCause;

// The size is read before the move, since a moved-from string no longer has a dependable length.
// "not a decision effect" is recorded with 21 bytes.
EffectOutcome decide_failed(FailCause cause, std::string detail) {
  const std::uint64_t bytes = detail.size();
  return EffectOutcome::Failure{cause, std::move(detail), bytes};
}

// Null for a non-object or a missing key, while a member that holds JSON null still gives a
// pointer. The pointer leads into `value` and is good only as long as that lives.
const core::Json* json_member(const core::Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

// A code not listed here, including one added later, counts as ExecutorError.
FailCause decide_fail_cause(const core::decide::DecideError& error) {
  const std::string_view code = error.code();
  if (code == "DEC-E004") return FailCause::Timeout;
  if (code == "DEC-E006") return FailCause::SchemaValidationFailed;
  if (code == "DEC-E001" || code == "DEC-E008") return FailCause::Unknown;
  return FailCause::ExecutorError;
}

// Settles the questions and the state first, then parses, pseudonymizes and asks the backend. Each
// stage returns its own failed effect, so the backend is reached only when all before it
// succeeded.
EffectOutcome run_decide(const Runner& runner, std::string_view node, const run_core::NodeExecutor& executor,
                         const core::Json& input, const std::vector<manifest::PinnedTool>& pinned,
                         const std::map<std::string, core::Json>& arg_schemas) {
  const auto* decide = std::get_if<run_core::NodeExecutor::Decide>(&executor.value);
  if (decide == nullptr) return decide_failed(FailCause::Unknown, "not a decision effect");

  core::Json state;
  core::Json questions;
  std::optional<std::string> into;
  const core::Json* step_decide = json_member(input, "decide");
  // Both conditions are needed: the tool name alone falls through to the pinned path. On this path
  // `into` stays unset, so the answer is not wrapped, and no argument schema is applied.
  if (step_decide != nullptr && decide->tool_name == "mg:decide") {
    const core::Json* s = json_member(*step_decide, "state");
    state = s != nullptr ? *s : core::Json(nullptr);
    const core::Json* q = json_member(*step_decide, "questions");
    questions = q != nullptr ? *q : core::Json(nullptr);
  } else {
    core::Json spec = core::Json::object();
    // The first matching pin decides. One without a `decide` spec leaves `spec` an empty object,
    // so the questions then come from the input.
    for (const manifest::PinnedTool& pin : pinned) {
      if (pin.node == node && pin.executor == "decide") {
        if (pin.decide) spec = *pin.decide;
        break;
      }
    }
    if (const core::Json* q = json_member(spec, "questions")) {
      questions = *q;
    } else if (const core::Json* q2 = json_member(input, "questions")) {
      questions = *q2;
    } else {
      questions = nullptr;
    }
    const core::Json* s = json_member(input, "state");
    // Without a "state" member the whole input is the state: {"x":1} is asked about as it stands.
    state = s != nullptr ? *s : input;
    if (auto schema = arg_schemas.find(decide->tool_name); schema != arg_schemas.end()) {
      // Rebuilt from the values chosen above, so pinned questions are checked against the schema
      // too, not just what the input carried.
      core::Json checked = {{"state", state}, {"questions", questions}};
      if (auto violation = core::validate_instance_rec(checked, schema->second, 0)) {
        return decide_failed(FailCause::SchemaValidationFailed,
                      "decision input fails the tool's schema: " + std::string(core::as_str(*violation)));
      }
    }
    const core::Json* key = json_member(spec, "into");
    // A missing or non-string "into" falls back to the node's name.
    into = key != nullptr && key->is_string() ? key->get<std::string>() : std::string(node);
  }

  auto parsed = core::decide::questions_from_wire(questions);
  if (!parsed) return decide_failed(FailCause::SchemaValidationFailed, parsed.error().to_string());

  auto backend = runner.executor().decider();
  if (!backend) return decide_failed(FailCause::Unknown, run_core::RunError::no_decision_backend(std::string(node)).to_string());

  // Done after the schema check, which therefore sees the state's original values; the request
  // gets only the pseudonymized one.
  auto pseudonymized = runner.pseudonymize_for_model(state);
  if (!pseudonymized) {
    return decide_failed(FailCause::Unknown,
                  "egress pseudonymization of the decision state failed, nothing was sent: " +
                      pseudonymized.error().to_string());
  }
  core::decide::DecideRequest request{std::move(*pseudonymized), std::move(*parsed), std::nullopt};
  auto decision = backend->decide(request);
  if (!decision) return decide_failed(decide_fail_cause(decision.error()), decision.error().to_string());

  core::Json output = decision->to_json();
  // With `into` "n1" the output becomes {"n1": decision}.
  if (into) output = core::Json{{*into, std::move(output)}};
  EffectOutcome::Success ok;
  // Measured after the wrapping, so the added key counts, and before `output` is moved away below.
  // Usage the backend did not report is recorded as 0.
  ok.usage.journal_bytes = core::write_sorted(output).size();
  ok.usage.input_tokens = decision->input_tokens.value_or(0);
  ok.usage.output_tokens = decision->output_tokens.value_or(0);
  ok.usage.usd_micros = decision->usd_micros.value_or(0);
  ok.value = std::move(output);
  return ok;
}

}  // namespace kelno::run::runner
