// Premise drift of applied and open recommendations.
#include "loop/engine/drift/premise_drift.hpp"

#include <array>

#include "core/text/fill.hpp"
#include "loop/analyzer/analyzer_text.hpp"
#include "loop/records/audit_record.hpp"
#include "loop/records/grain_spec.hpp"
#include "loop/records/recommendation.hpp"

namespace kelno::loop {
namespace {

constexpr std::string_view kWithdrawReason = "{} of {} cited grains were superseded by a different value or retracted";

// Exactly 64 lowercase hex digits; uppercase digits make the entry count as free text.
bool is_address(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Null for a missing or non-text field. The pointer leads into the record's fields and is good
// only while that record lives unchanged.
const std::string* text_field(const GrainRecord& g, std::string_view key) {
  const auto it = g.fields.find(key);
  return it != g.fields.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A recommendation that cannot be read is left alone.
std::optional<Recommendation> load(const SubstrateRead& substrate, const std::string& hash) {
  auto grain = substrate.grain(hash);
  // The outer test catches a failed read, the inner one a grain that isn't there.
  if (!grain || !*grain) return std::nullopt;
  auto rec = Recommendation::from_fields(hash, (*grain)->fields);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// A failed read means "not drifted", while a successful read that finds no grain means the premise
// is gone and counts as drift. Only the direct successor is compared; a chain of later versions is
// not followed.
bool drifted(const SubstrateRead& substrate, const std::string& cited, const std::set<std::string>& exempt) {
  if (!is_address(cited)) return false;
  auto grain = substrate.grain(cited);
  if (!grain) return false;
  if (!*grain) return true;
  if (!(*grain)->superseded_by) return false;
  const std::string& next = *(*grain)->superseded_by;
  // Tested before the successor is read, so an exempt successor doesn't count even if its value
  // differs or it is gone.
  if (exempt.contains(next)) return false;
  auto successor = substrate.grain(next);
  if (!successor) return false;
  if (!*successor) return true;
  return !same_value(**grain, **successor);
}

}  // namespace

bool same_value(const GrainRecord& a, const GrainRecord& b) {
  static constexpr std::array<std::string_view, 5> kKeys = {"content", "tool_content", "body", "text", "object"};
  const std::string* x = text_field(a, "object");
  const std::string* y = text_field(b, "object");
  if (x == nullptr || y == nullptr) {
    // Both pointers are looked up afresh for each key, so a text is only compared with one under
    // the same key. If one version has `object` and `content` and the other just `content`, the
    // `content` pair decides.
    x = y = nullptr;
    for (auto key : kKeys) {
      x = text_field(a, key);
      y = text_field(b, key);
      if (x != nullptr && y != nullptr) break;
    }
    // For drifted(), this means that a successor with no comparable text counts as drift.
    if (x == nullptr || y == nullptr) return false;
  }
  return normalize_text(*x) == normalize_text(*y);
}

std::uint64_t drifted_count(const SubstrateRead& substrate, const std::vector<std::string>& evidence,
                            const std::set<std::string>& exempt) {
  std::uint64_t n = 0;
  for (const auto& cited : evidence)
    if (drifted(substrate, cited, exempt)) ++n;
  return n;
}

LoopResult<std::vector<OutcomeInput>> detect_premise_drift(const SubstrateRead& substrate, LoopPersisted& state,
                                                           std::int64_t now_ms) {
  struct Candidate {
    std::string hash;
    std::string target_ref;
    std::set<std::string> exempt;
  };
  std::vector<Candidate> candidates;
  for (const auto& [hash, record] : state.applied) {
    const auto status = state.status_index.find(hash);
    // An apply record alone isn't enough: it is stored while the apply is still running and the
    // recommendation is only approved.
    if (status == state.status_index.end() || status->second != RecStatus::Applied) continue;
    candidates.push_back({hash, record.target_ref, {record.created_hashes.begin(), record.created_hashes.end()}});
  }
  std::vector<OutcomeInput> inputs;
  for (const auto& c : candidates) {
    const auto rec = load(substrate, c.hash);
    if (!rec) continue;
    const std::uint64_t n = drifted_count(substrate, rec->evidence, c.exempt);
    if (n == 0) continue;
    const double current = static_cast<double>(n);
    // Reached only with a nonzero count, so recommendations without drift get no empty outcome
    // list from the lookup.
    auto& outcomes = state.outcomes[c.hash];
    const OutcomeResult* last = nullptr;
    // Searched from the end because the list can hold outcomes of other metrics after the latest
    // drift record.
    for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) {
      if (it->metric == kDriftMetric) {
        last = &*it;
        break;
      }
    }
    // Counts of 1, 1 and 2 over three passes add records on the first and third. The input below
    // is returned on all three.
    if (last == nullptr || last->current != current) {
      OutcomeResult record;
      record.rec_hash = c.hash;
      record.metric = std::string(kDriftMetric);
      record.current = current;
      record.verdict = "drifted";
      record.baseline_kind = "snapshot";
      record.measured_at_ms = now_ms;
      outcomes.push_back(std::move(record));
    }
    OutcomeInput input;
    input.rec_hash = c.hash;
    input.target_ref = c.target_ref;
    input.metric = std::string(kDriftMetric);
    input.baseline_kind = "snapshot";
    input.current = current;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

LoopResult<std::uint64_t> withdraw_drifted_open(const Substrate& substrate, LoopPersisted& state, bool open_all,
                                                std::int64_t now_ms) {
  std::vector<std::pair<std::string, RecStatus>> open;
  for (const auto& [hash, status] : state.status_index)
    if (status == RecStatus::Pending || status == RecStatus::Approved) open.emplace_back(hash, status);

  std::uint64_t withdrawn = 0;
  for (const auto& [hash, status] : open) {
    const auto rec = load(substrate, hash);
    if (!rec || rec->evidence.empty()) continue;
    // Nothing is exempt here, since the exempt set holds what an apply created and these are not
    // applied.
    const std::uint64_t n = drifted_count(substrate, rec->evidence, {});
    const std::uint64_t total = rec->evidence.size();
    // With one of three cited grains drifted, the recommendation is withdrawn by default but stays
    // open under `open_all`, which needs all three.
    if (n == 0 || (open_all && n < total)) continue;

    AuditRecord audit;
    audit.rec_hash = hash;
    audit.actor = std::string(kDriftActor);
    audit.observer_type = AuditObserver::System;
    audit.from_status = status;
    audit.to_status = RecStatus::Withdrawn;
    audit.because = core::fill(kWithdrawReason, {core::num_u(n), core::num_u(total)});
    // Links the new record to the latest one for this recommendation; the head is moved on only
    // after the write succeeds.
    if (const auto head = state.audit_heads.find(hash); head != state.audit_heads.end())
      audit.prev_audit = head->second;
    audit.at_ms = now_ms;
    auto written = substrate.put_grain(audit.to_grain_spec(kLoopNamespace));
    // The failing recommendation keeps its status and audit head, but withdrawals made earlier in
    // the loop remain in `state`.
    if (!written) return std::unexpected(std::move(written).error());
    state.audit_heads[hash] = std::move(*written);
    state.status_index[hash] = RecStatus::Withdrawn;
    ++withdrawn;
  }
  return withdrawn;
}

}  // namespace kelno::loop
