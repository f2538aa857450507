// The reasoning and consensus kind steps: lenient readers that refuse
// nothing of their own. Keys on the kinds' lists that are not read here
// (premises, alternatives, thinking) are dropped.
#include "cal/builder/kind_builders.hpp"

namespace kelno::cal {

core::Result<core::Reasoning> build_reasoning_from_json(const Fields& fields) {
  core::Reasoning r;
  r.conclusion = read_text(fields, "conclusion");
  r.inference_method = read_text(fields, "inference_method");
  return r;
}

core::Result<core::Consensus> build_consensus_from_json(const Fields& fields) {
  core::Consensus c;
  if (const auto* v = find_key(fields, "participating_observers")) c.participating_observers = text_items(*v);
  c.threshold = read_number(fields, "threshold");
  KELNO_TRY(c.agreement_count, checked_integer(fields, "agreement_count"));
  KELNO_TRY(c.dissent_count, checked_integer(fields, "dissent_count"));
  if (const auto* v = find_key(fields, "dissent_grains")) c.dissent_grains = text_items(*v);
  c.agreed_content = read_text(fields, "agreed_content");
  return c;
}

}  // namespace kelno::cal
