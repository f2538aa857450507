/*
 * Turns outcomes into recorded text and fields, and derives and recognises child run ids. The
 * functions share no state and don't call one another, but subgraph_run_id and
 * has_subgraph_id_form must agree on the separator, digit count and letter case.
 */
#include "run/runner/effect_helpers.hpp"

#include "core/crypto/sha256.hpp"
#include "core/overloaded.hpp"
#include "run_core/budget_axis.hpp"
#include "run_core/fail_cause.hpp"

namespace kelno::run::runner {

std::string run_outcome_label(const run_core::RunOutcome& outcome) {
  using O = run_core::RunOutcome;
  return std::visit(core::overloaded{
                        [](const O::Completed&) { return std::string("completed"); },
                        [](const O::Stalled&) { return std::string("stalled"); },
                        [](const O::Failed&) { return std::string("failed"); },
                        [](const O::Canceled&) { return std::string("canceled"); },
                        [](const O::BudgetExhausted& b) {
                          return "budget_exhausted:" + std::string(run_core::budget_axis_message_name(b.axis));
                        },
                    },
                    outcome.value);
}

SettledDetail settled_detail(bool model_turn, const run_core::EffectOutcome& outcome) {
  SettledDetail d;
  if (const auto* failed = std::get_if<run_core::EffectOutcome::Failure>(&outcome.value)) {
    d.error_type = std::string(run_core::fail_cause_stored_name(failed->cause));
    return d;
  }
  if (!model_turn) return d;
  // std::get throws on any alternative but Success, so failures must have returned by here.
  const auto& ok = std::get<run_core::EffectOutcome::Success>(outcome.value);
  d.input_tokens = ok.usage.input_tokens;
  d.output_tokens = ok.usage.output_tokens;
  if (ok.value.is_object()) {
    auto it = ok.value.find("stop_reason");
    if (it != ok.value.end() && it->is_string()) d.finish_reason = it->get<std::string>();
  }
  return d;
}

bool has_subgraph_id_form(std::string_view run_id) {
  // The last tilde counts because a nested child's parent id already holds one: in "r~{16 hex}~{16
  // hex}" only the final 16 digits are checked. A tilde at position 0 would mean an empty parent.
  const auto tilde = run_id.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || run_id.size() - tilde - 1 != 16) return false;
  for (char c : run_id.substr(tilde + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string subgraph_run_id(std::string_view parent_run_id, std::string_view node, std::uint32_t attempt) {
  std::string bytes;
  bytes.reserve(parent_run_id.size() + node.size() + 6);
  bytes.append(parent_run_id);
  // The zero byte keeps the fields apart: without it, parent "ab" with node "c" would hash like
  // "a" with "bc".
  bytes.push_back('\0');
  bytes.append(node);
  bytes.push_back('\0');
  // Shifting out the high byte first gives the same id on any byte order; attempt 258 appends 00
  // 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((attempt >> shift) & 0xff));
  const core::Sha256Digest digest = core::sha256(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(parent_run_id);
  out.push_back('~');
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string_view executor_kind_name(const run_core::NodeExecutor& executor) {
  // Indexed by the variant's alternative, so the names must keep the order of its alternatives.
  static constexpr std::string_view kNames[] = {"host", "client", "abstract", "subgraph", "memory", "decide"};
  return kNames[executor.value.index()];
}

}  // namespace kelno::run::runner
