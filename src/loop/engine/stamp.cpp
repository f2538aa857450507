/*
 * Turns drafts into complete recommendations, one path for analyzers and one for the model leg.
 * Both derive the deduplication key, decide whether the proposal can be rolled back, and stamp
 * origin, scope and creation time. An analyzer's draft is validated first and may be refused,
 * while the model path returns no error. Neither sets the hash, which the pass fills in when it
 * stores the finding.
 */
#include "loop/engine/stamp.hpp"

#include <algorithm>
#include <cmath>

#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop/records/dedup_key.hpp"
#include "loop/records/loop_cal.hpp"
#include "loop/records/policy.hpp"
#include "loop/records/target_ref.hpp"

namespace kelno::loop {
namespace {

constexpr std::size_t kMaxEvidence = 64;

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Folds ASCII letters of `word` only; `lower` must already be in lower case.
bool equals_folded(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A CAL proposal is destructive when one of its lines starts with FORGET or
// PURGE: erasure has no inverse.
bool erases(std::string_view cal) {
  while (true) {
    const std::size_t end = cal.find('\n');
    std::string_view line = cal.substr(0, end);
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\f' ||
                               line[i] == '\v')) {
      ++i;
    }
    std::size_t j = i;
    while (j < line.size() && is_ascii_word_char(line[j])) ++j;
    // The whole first word is compared, so "  Forget x" matches, but "forgetting" and "forget_x"
    // do not.
    const std::string_view word = line.substr(i, j - i);
    if (equals_folded(word, "forget") || equals_folded(word, "purge")) return true;
    // The last line must return here: npos + 1 wraps to 0, so remove_prefix would drop nothing and
    // the loop would never end.
    if (end == std::string_view::npos) return false;
    cal.remove_prefix(end + 1);
  }
}

// Moves 1.4 to 1 and -0.2 to 0. NaN and infinities pass through unchanged, so callers must test
// for them where they matter.
double clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : v; }

std::string text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Target and code rules are checked before anything is built, so a bad draft yields an error and
// no partial recommendation.
LoopResult<Recommendation> stamp(const StampSource& source, const Json& params, RecDraft draft, std::int64_t now_ms,
                                 const std::vector<std::string>& scopes) {
  KELNO_TRY(TargetRef target, TargetRef::parse(draft.target));
  KELNO_TRY_VOID(validate_code_rules(draft.action_kind, target.target_class(), draft.evalset_hash));
  const std::string_view prefix = analyzer_prefix(source.analyzer_id);

  Recommendation rec;
  rec.dedup_key = dedup_key(prefix, draft.target, draft.action_kind);
  // A revert's key also includes what it reverts, so two reverts on one target with different
  // `revert_of` values are not taken as duplicates. Without a text `revert_of` the general key
  // stands.
  if (draft.action_kind == ActionKind::Revert) {
    if (const auto* data = std::get_if<DataProposal>(&draft.proposal)) {
      if (auto it = data->data.find("revert_of"); it != data->data.end() && it->is_string()) {
        rec.dedup_key = revert_dedup_key(prefix, draft.target, it->get<std::string>());
      }
    }
  }
  // Must run before the proposal is moved below. CAL can be rolled back unless it erases, and data
  // only when the action is a revision; any other proposal keeps the record's defaults.
  if (const auto* cal = std::get_if<CalProposal>(&draft.proposal)) {
    rec.destructive = erases(cal->cal);
    rec.rollbackable = !rec.destructive;
  } else if (std::holds_alternative<DataProposal>(draft.proposal)) {
    rec.rollbackable = is_revision(draft.action_kind);
  }
  // Keeps the first 64 entries in the draft's order; with 70, the last six are dropped.
  if (draft.evidence.size() > kMaxEvidence) draft.evidence.resize(kMaxEvidence);

  rec.analyzer = source.analyzer_id;
  rec.params_snapshot = params;
  // The origin matters later: for one that is not builtin, the pass records the actor who
  // triggered it as co-creator, and review then refuses that actor's approval.
  rec.origin = source.command ? Origin::command(source.analyzer_id) : Origin::builtin();
  rec.target_ref = target.scheme + ":" + target.opaque;
  rec.action_kind = draft.action_kind;
  rec.summary = std::move(draft.summary);
  rec.severity = draft.severity;
  rec.proposal = std::move(draft.proposal);
  rec.evidence = std::move(draft.evidence);
  rec.evidence_query = std::move(draft.evidence_query);
  rec.metric = std::move(draft.metric);
  rec.confidence = draft.confidence;
  rec.importance = draft.importance;
  rec.created_at_ms = now_ms;
  rec.evalset_hash = std::move(draft.evalset_hash);
  rec.scope = normalize_scope(scopes);
  rec.judged_by = std::move(draft.judged_by);
  return rec;
}

// Uses the target as given, without parsing it. With a resolution the proposal comes from there;
// without one the finding becomes a plain flag.
Recommendation stamp_llm(std::string_view model, const llm::protocol::LlmDraft& draft, std::string target,
                         std::vector<std::string> evidence, double confidence,
                         std::optional<ResolvedProposal> resolution, std::int64_t now_ms,
                         const std::vector<std::string>& scopes) {
  const std::string summary_text(code_point_prefix(draft.summary, 200));
  Recommendation rec;
  if (!core::is_blank(draft.guidance)) rec.guidance = std::string(code_point_prefix(draft.guidance, 600));

  std::optional<std::string> key_text;
  if (resolution) {
    ResolvedProposal& r = *resolution;
    rec.replay = std::move(r.replay);
    rec.evalset_hash = std::move(r.evalset_hash);
    rec.summary.template_id = r.template_id;
    // Anything but an object is replaced by an empty one, because the summary text is added as a
    // member below.
    rec.summary.args = r.args.is_object() ? std::move(r.args) : Json::object();
    rec.importance = r.importance;
    rec.rollbackable = r.rollbackable;
    rec.action_kind = r.action_kind;
    if (r.fields && r.fields->is_object()) {
      Json fields = std::move(*r.fields);
      // The key text is taken before the confidence is written into the fields, and the extra
      // lines are not part of it. The same relation and object, say "prefers" and "tea", thus give
      // "prefers tea" at any confidence.
      key_text = text_member(fields, "relation") + " " + text_member(fields, "object");
      const double c = clamp01(confidence);
      // A confidence that is not finite has no JSON number, so it is written as null.
      fields["confidence"] = std::isfinite(c) ? Json(c) : Json(nullptr);
      std::string cal = cal_add("fact", fields);
      for (const std::string& line : r.extra_cal) {
        cal += '\n';
        cal += line;
      }
      rec.proposal = CalProposal{std::move(cal)};
    } else {
      rec.proposal = std::move(r.proposal);
      if (const auto* cal = std::get_if<CalProposal>(&rec.proposal)) {
        key_text = cal->cal;
      } else if (const auto* data = std::get_if<DataProposal>(&rec.proposal)) {
        // Sorted members make the key text independent of the order in which the data was built.
        key_text = core::write_sorted(data->data);
      } else {
        key_text = std::get<EditProposal>(rec.proposal).diff;
      }
    }
    rec.summary.args["text"] = summary_text;
  } else {
    // `key_text` stays unset here, so the key rests on target and action alone: two unresolved
    // findings on one target share a key even when their summaries differ.
    rec.summary.template_id = "llm.discover";
    rec.summary.args = Json{{"text", summary_text}};
    rec.proposal = DataProposal{Json{{"source", "llm"}}};
    rec.importance = 0.3;
    rec.action_kind = ActionKind::Flag;
    rec.rollbackable = false;
  }
  rec.dedup_key = key_text ? authored_dedup_key("llm", target, rec.action_kind, *key_text)
                           : dedup_key("llm", target, rec.action_kind);
  rec.analyzer = "loop.llm/1";
  rec.origin = Origin::llm(std::string(model));
  rec.severity = Severity::Low;
  rec.destructive = false;
  rec.confidence = clamp01(confidence);
  rec.created_at_ms = now_ms;
  rec.scope = normalize_scope(scopes);
  rec.evidence = std::move(evidence);
  // Moved last because the deduplication key above still reads `target`.
  rec.target_ref = std::move(target);
  return rec;
}

}  // namespace kelno::loop
