#include "loop/analyzers/adapter_intake.hpp"

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/analyzer_text.hpp"
#include "loop/analyzer/findings.hpp"
#include "loop/records/grain_spec.hpp"

namespace kelno::loop {
namespace {

// Registrations and eval runs are written by the harness; promotions by the
// loop itself (in its own namespace), when it applies an adapter revision.
constexpr std::string_view kHarnessNamespace = "agent:harness";

bool has_relation(const GrainRecord& fact, std::string_view relation) {
  return fact.str_field("relation") == std::optional<std::string_view>(relation);
}

bool newer(const GrainRecord& a, const GrainRecord& b) {
  return std::tie(a.created_at_ms, a.hash) > std::tie(b.created_at_ms, b.hash);
}

MetricSnapshot failed_runs_metric(std::string_view pin, std::string_view subject) {
  MetricSnapshot metric;
  metric.metric = "evalset:" + std::string(pin) + ":failed";
  metric.unit = "count";
  metric.window = "per-run";
  metric.subject = std::string(subject);
  // The pin is registration text: quoted as a CAL literal, it cannot end the
  // subject string and widen the query.
  metric.query = "RECALL facts WHERE subject = " + cal_string_literal("evalset:" + std::string(pin)) +
                 " AND relation = \"mg:eval_run\"";
  metric.baseline = 0.0;
  metric.n = 1;
  metric.review_after_ms = kDayMs;
  metric.higher_is_better = false;
  metric.horizons_ms = {kDayMs, 7 * kDayMs, 30 * kDayMs};
  return metric;
}

}  // namespace

LoopResult<std::vector<RecDraft>> AdapterIntake::analyze(const AnalyzeCtx& ctx) const {
  // Neither read can fail the pass: without the harness facts there is
  // nothing to propose, without the loop's facts nothing counts as promoted.
  auto harness = ctx.substrate.grains_of_type("fact", kHarnessNamespace, all_grains_query());
  if (!harness) return std::vector<RecDraft>{};

  // Subject → the creation time of its newest current promotion. A
  // promotion covers the registrations made up to it; an adapter registered
  // later (retrained after the promotion) is a new candidate.
  std::map<std::string, std::int64_t, std::less<>> promoted;
  if (auto loop_facts = ctx.substrate.grains_of_type("fact", kLoopNamespace, all_grains_query())) {
    for (const auto& fact : *loop_facts) {
      if (fact.superseded_by || !has_relation(fact, "mg:adapter_promotion")) continue;
      const auto subject = fact.str_field("subject");
      if (!subject) continue;
      auto [it, fresh] = promoted.emplace(std::string(*subject), fact.created_at_ms);
      if (!fresh && fact.created_at_ms > it->second) it->second = fact.created_at_ms;
    }
  }

  std::map<std::string, const GrainRecord*, std::less<>> latest;
  for (const auto& fact : *harness) {
    if (fact.superseded_by || !has_relation(fact, "mg:adapter")) continue;
    const auto subject = fact.str_field("subject");
    if (!subject) continue;
    if (auto p = promoted.find(*subject); p != promoted.end() && fact.created_at_ms <= p->second) continue;
    auto [it, fresh] = latest.emplace(std::string(*subject), &fact);
    if (!fresh && newer(fact, *it->second)) it->second = &fact;
  }

  std::vector<RecDraft> drafts;
  for (const auto& [subject, registration] : latest) {
    const auto text = registration->str_field("object");
    if (!text) continue;
    auto object = core::parse_json(*text, core::DuplicateKeys::KeepLast);
    if (!object || !object->is_object()) continue;
    const auto pin_it = object->find("evalset_hash");
    if (pin_it == object->end() || !pin_it->is_string()) continue;
    const std::string pin = pin_it->get<std::string>();
    if (core::is_blank(pin)) continue;
    const auto base = object->find("base_model");
    const std::string base_model = base != object->end() && base->is_string() ? base->get<std::string>() : "?";

    RecDraft draft;
    draft.evidence.push_back(registration->hash);
    if (auto corpus = object->find("corpus_manifest"); corpus != object->end() && corpus->is_string())
      draft.evidence.push_back(corpus->get<std::string>());
    (*object)["adapter_grain"] = registration->hash;

    const std::string runs_subject = "evalset:" + pin;
    for (const auto& fact : *harness) {
      if (has_relation(fact, "mg:eval_run") && fact.str_field("subject") == std::optional<std::string_view>(runs_subject)) {
        draft.metric = failed_runs_metric(pin, subject);
        break;
      }
    }
    draft.target = subject;
    draft.summary.template_id = "adapter.candidate";
    draft.summary.args = {{"model", subject}, {"base_model", base_model}};
    draft.proposal = DataProposal{std::move(*object)};
    draft.evalset_hash = pin;
    draft.confidence = kDefaultConfidence;
    draft.importance = kDefaultImportance;
    draft.severity = Severity::Medium;
    draft.action_kind = ActionKind::AdapterRevision;
    drafts.push_back(std::move(draft));
  }
  return drafts;
}

}  // namespace kelno::loop
