/*
 * Groups each tool's failed calls in a time window by normalized error text and drafts one lesson
 * for each group that is frequent enough. Control runs from the tally through selection and cause
 * classification to drafting. Selected clusters hold pointers into the tally's maps, so the tally
 * must stay alive and keep its entries until the drafts are built. The decider is optional: with
 * one, free-text causes are classified together before drafting; without one, drafts name no
 * cause.
 */
#include "loop/analyzers/tool_failure.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/analyzer_text.hpp"
#include "loop/analyzer/findings.hpp"
#include "loop/analyzers/figures.hpp"
#include "loop/records/loop_cal.hpp"

namespace kelno::loop {
namespace {

// Signatures are cut before any replacement, so two texts that differ only
// past this many characters always share one.
constexpr std::size_t kSignatureChars = 80;
// Limits only the hashes listed as evidence; the reported count and rate still cover the whole
// cluster.
constexpr std::size_t kEvidenceCap = 64;
// These ids must stay spelled like the option ids the decider offers: recorded causes and verdicts
// are tallied by the same strings, and a differing id would split one cause into two counts.
constexpr std::array<std::string_view, 6> kCauses = {
    "timeout", "unknown", "user_aborted", "executor_error", "context_overflow", "schema_validation_failed"};

// The first `limit` scalar values of `text`.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  // Decoding moves `pos` past one whole character at a time, so the cut never falls inside a
  // multi-byte sequence.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) core::decode_utf8(text, pos);
  return text.substr(0, pos);
}

// Adds one word with its variable parts masked, so that errors differing only in numbers or paths
// share a signature: `after 3000ms in /tmp/a1` becomes `after #ms in <path>`. A slash or backslash
// anywhere masks the whole word, so `read/write` also becomes `<path>`.
void append_word(std::string& out, std::string_view word) {
  if (!out.empty()) out.push_back(' ');
  if (word.find_first_of("/\\") != std::string_view::npos) {
    out += "<path>";
    return;
  }
  bool in_digits = false;
  for (char c : word) {
    const bool digit = c >= '0' && c <= '9';
    if (digit) {
      // A run of digits yields a single `#`, which makes 7 and 7000 equal; `v1.20` becomes `v#.#`
      // because the dot ends the first run.
      if (!in_digits) out.push_back('#');
    } else {
      out.push_back(c);
    }
    in_digits = digit;
  }
}

// Why one failed call failed, as far as its grain says.
struct KnownCause {
  std::string_view name;
};
// Owns its text because it outlives the grain it was read from; KnownCause can hold a view since
// it points at the static list.
struct CauseText {
  std::string text;
};
struct NoCause {};
using CauseSignal = std::variant<KnownCause, CauseText, NoCause>;

// The recorded cause comes before the detail text. An exact, case-sensitive match with a listed id
// needs no classification; any other non-blank cause is kept as free text, and the detail is read
// only when the cause is absent or blank. A recorded `unknown` counts as known, so its detail is
// not consulted.
CauseSignal cause_signal(const GrainRecord& grain) {
  if (auto cause = grain.str_field("failure_cause")) {
    const auto trimmed = core::trim_white_space(*cause);
    for (auto known : kCauses)
      if (trimmed == known) return KnownCause{known};
    if (!trimmed.empty()) return CauseText{std::string(trimmed)};
  }
  if (auto detail = grain.str_field("failure_detail")) {
    const auto trimmed = core::trim_white_space(*detail);
    if (!trimmed.empty()) return CauseText{std::string(trimmed)};
  }
  return NoCause{};
}

struct ClusterMember {
  std::string hash;
  std::string ns;
  CauseSignal cause;
};

// One tool's calls of the window and its failures by signature.
struct ToolCalls {
  std::uint64_t calls = 0;
  std::uint64_t failures = 0;
  std::map<std::string, std::vector<ClusterMember>, std::less<>> clusters;
};

// A cluster that passed the thresholds. The pointers refer to keys and values inside the tally's
// maps, whose nodes stay in place; `members` is mutable so that `analyze` can sort it there.
struct Selected {
  const std::string* tool;
  const std::string* signature;
  std::vector<ClusterMember>* members;
  std::uint64_t count;
  std::uint64_t opportunities;
  double rate;
};

// The most counted key; among equal counts the smallest.
std::optional<std::string> dominant(const std::map<std::string, std::uint64_t>& tally) {
  const std::pair<const std::string, std::uint64_t>* best = nullptr;
  for (const auto& entry : tally)
    if (best == nullptr || entry.second > best->second) best = &entry;
  if (best == nullptr) return std::nullopt;
  return best->first;
}

// Start of the window, clamped instead of overflowing. A huge `window_days` gives the widest
// representable window, and a negative one puts the start after `now_ms`.
std::int64_t saturating_since(std::int64_t now_ms, std::int64_t window_days) {
  std::int64_t width = 0;
  if (__builtin_mul_overflow(window_days, kDayMs, &width))
    width = window_days < 0 ? INT64_MIN : INT64_MAX;
  std::int64_t since = 0;
  if (__builtin_sub_overflow(now_ms, width, &since)) since = width < 0 ? INT64_MAX : INT64_MIN;
  return since;
}

// High needs both a high rate and at least five failures: 5 failures in 7 opportunities (0.71) is
// High, while 4 in 4 is only Medium.
Severity severity_of(double rate, std::uint64_t count) {
  if (rate >= 0.7 && count >= 5) return Severity::High;
  if (rate >= 0.5) return Severity::Medium;
  return Severity::Low;
}

MetricSnapshot recurrence_metric(const Selected& cluster, std::int64_t window_days) {
  MetricSnapshot metric;
  metric.metric = "tool_error_recurrence";
  metric.unit = "count";
  metric.window = std::to_string(window_days) + "d";
  metric.subject = *cluster.tool;
  metric.relation = *cluster.signature;
  // The tool name and the signature come from memory text: quoted as CAL
  // literals, neither can end its string early and add conditions.
  metric.query = "RECALL tools WHERE tool_name = " + cal_string_literal(*cluster.tool) +
                 " AND is_error AND signature = " + cal_string_literal(*cluster.signature) +
                 " SINCE <applied_at> | COUNT";
  // The target is no recurrence at all, so the baseline is zero rather than the count seen now;
  // `n` keeps the number of opportunities behind the finding.
  metric.baseline = 0.0;
  metric.n = cluster.opportunities;
  metric.review_after_ms = kDayMs;
  metric.higher_is_better = false;
  metric.horizons_ms = {kDayMs, 7 * kDayMs, 30 * kDayMs};
  return metric;
}

}  // namespace

// Trimming comes first so that leading blanks don't use up the character limit, and lowercasing
// precedes the cut because it can change the text's length. Words are then masked and joined by
// single spaces. Blank input gives an empty signature. Drafts store the result in their fact and
// query, so changing any step gives the same error a different signature from the one in earlier
// drafts.
std::string normalize_signature(std::string_view error_text) {
  const auto trimmed = core::trim_white_space(error_text);
  const std::string lowered = to_lower_unicode(trimmed);
  const auto kept = first_chars(lowered, kSignatureChars);

  std::string out;
  out.reserve(kept.size());
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < kept.size()) {
    // The offset before decoding marks where this character begins, so a word ends just before its
    // white space, however many bytes that takes.
    const std::size_t at = pos;
    const char32_t cp = core::decode_utf8(kept, pos);
    if (core::is_white_space(cp)) {
      if (word_start != std::string_view::npos) append_word(out, kept.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // Text that doesn't end in white space leaves its last word open, and it is added here.
  if (word_start != std::string_view::npos) append_word(out, kept.substr(word_start));
  return out;
}

namespace {

using PerTool = std::map<std::string, ToolCalls, std::less<>>;
using CauseVerdicts = std::map<std::string, std::optional<CauseVerdict>>;

// Ordered maps throughout, and members re-sorted by hash later, so the
// findings do not depend on the order the view returned the grains in.
PerTool tally_tool_calls(std::vector<GrainRecord>& grains) {
  PerTool per_tool;
  for (auto& grain : grains) {
    const auto tool = grain.tool_name();
    if (!tool) continue;
    auto counts = per_tool.find(*tool);
    if (counts == per_tool.end()) counts = per_tool.emplace(std::string(*tool), ToolCalls{}).first;
    // Counted before the error test, so successes can later be derived as calls minus failures.
    // Only a JSON boolean true marks a failure; a missing `is_error`, a number or the string
    // "true" leaves the call a success.
    ++counts->second.calls;
    const auto is_error = grain.fields.is_object() ? grain.fields.find("is_error") : grain.fields.end();
    if (!grain.fields.is_object() || is_error == grain.fields.end() || !is_error->is_boolean() ||
        !is_error->get<bool>())
      continue;
    ++counts->second.failures;
    const auto text = grain.tool_content();
    auto signature = normalize_signature(text ? *text : std::string_view());
    auto& clusters = counts->second.clusters;
    auto cluster = clusters.find(signature);
    if (cluster == clusters.end()) cluster = clusters.emplace(std::move(signature), std::vector<ClusterMember>{}).first;
    // The braced list is evaluated left to right, so `hash` and `ns` have already left the grain
    // when `cause_signal` reads its cause fields. The grains can't be used for their hashes after
    // this pass.
    cluster->second.push_back(ClusterMember{std::move(grain.hash), std::move(grain.ns), cause_signal(grain)});
  }
  return per_tool;
}

// A cluster needs `min_count` failures and, beyond that, either `min_abs` failures or a rate of at
// least `min_rate`. Both counts must be non-negative, because they are cast to unsigned for
// comparison.
struct Thresholds {
  std::int64_t min_count;
  double min_rate;
  std::int64_t min_abs;
};

// The clusters past the thresholds, in (tool, signature) order.
std::vector<Selected> select_clusters(PerTool& per_tool, const Thresholds& limits) {
  std::vector<Selected> selected;
  for (auto& [tool, counts] : per_tool) {
    const std::uint64_t successes = counts.calls > counts.failures ? counts.calls - counts.failures : 0;
    for (auto& [signature, members] : counts.clusters) {
      // Failures without usable error text share the empty signature. They form no finding, but
      // they don't count as successes either.
      if (signature.empty()) continue;
      const std::uint64_t count = members.size();
      // Failures with other signatures are left out of the denominator. With 20 calls and 8
      // failures split 6 and 2, there are 12 successes, so the rates are 6/18 and 2/14.
      const std::uint64_t opportunities = std::max<std::uint64_t>(1, count + successes);
      const double rate = static_cast<double>(count) / static_cast<double>(opportunities);
      if (count < static_cast<std::uint64_t>(limits.min_count)) continue;
      if (count < static_cast<std::uint64_t>(limits.min_abs) && !(rate >= limits.min_rate)) continue;
      selected.push_back(Selected{&tool, &signature, &members, count, opportunities, rate});
    }
  }
  return selected;
}

// Each distinct free-text cause of the selected clusters asked about once.
CauseVerdicts classify_cause_texts(const Decider& decider, const std::vector<Selected>& selected) {
  std::vector<std::string> texts;
  for (const auto& cluster : selected)
    for (const auto& member : *cluster.members)
      if (const auto* text = std::get_if<CauseText>(&member.cause)) texts.push_back(text->text);
  // `unique` drops only adjacent repeats, hence the sort. The order also settles which texts are
  // classified when the decider's budget runs short: the earliest uncached ones.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  if (texts.empty()) return {};
  return decider.classify_causes(texts);
}

// `cause` is empty when no member gave any hint. `judged_by` is set only if a verdict named the
// winning cause.
struct JudgedCause {
  std::optional<std::string> cause;
  std::optional<JudgedBy> judged_by;
};

// The members' most common cause, a text the decider could not place
// counting as unknown; stamped with who judged it when a verdict named it.
JudgedCause dominant_cause(const std::vector<ClusterMember>& members, const CauseVerdicts& verdicts) {
  std::map<std::string, std::uint64_t> tally;
  std::map<std::string, const JudgedBy*> stamps;
  // Members without a cause cast no vote, so one timeout among ten silent members still makes the
  // cluster's cause `timeout`.
  for (const auto& member : members) {
    if (const auto* known = std::get_if<KnownCause>(&member.cause)) {
      ++tally[std::string(known->name)];
    } else if (const auto* text = std::get_if<CauseText>(&member.cause)) {
      const auto verdict = verdicts.find(text->text);
      if (verdict != verdicts.end() && verdict->second) {
        ++tally[verdict->second->cause];
        // `emplace` keeps the first stamp for each cause, which is that of the member with the
        // lowest hash, since members arrive sorted.
        stamps.emplace(verdict->second->cause, &verdict->second->judged_by);
      } else {
        ++tally["unknown"];
      }
    }
  }
  JudgedCause out;
  out.cause = dominant(tally);
  if (out.cause)
    if (auto stamp = stamps.find(*out.cause); stamp != stamps.end()) out.judged_by = *stamp->second;
  return out;
}

// `members` are the cluster's, already sorted by hash.
RecDraft cluster_draft(const Selected& cluster, const std::vector<ClusterMember>& members, JudgedCause judged,
                       std::int64_t window_days) {
  std::map<std::string, std::uint64_t> namespaces;
  for (const auto& member : members)
    if (!member.ns.empty()) ++namespaces[member.ns];
  // Stays empty when no member has a namespace, and the fact then carries none.
  const auto ns = dominant(namespaces);
  const auto& cause = judged.cause;

  RecDraft draft;
  draft.target = "entity:lessons/" + *cluster.tool;
  draft.summary.template_id = cause ? "tool_failure.cluster_cause" : "tool_failure.cluster";
  draft.summary.args = {{"tool", *cluster.tool},
                        {"count", cluster.count},
                        {"rate", rounded_percent(cluster.rate)},
                        {"signature", *cluster.signature}};
  if (cause) draft.summary.args["cause"] = *cause;
  // Because members are sorted by hash, a cluster of 100 lists the same 64 hashes whatever order
  // the grains came in.
  const std::size_t shown = std::min(members.size(), kEvidenceCap);
  for (std::size_t i = 0; i < shown; ++i) draft.evidence.push_back(members[i].hash);

  core::Json fact = {{"subject", *cluster.tool},
                     {"relation", "fails_with"},
                     {"object", *cluster.signature},
                     {"confidence", cluster.rate}};
  if (ns) fact["namespace"] = *ns;
  draft.proposal = CalProposal{cal_add("fact", fact)};
  draft.confidence = cluster.rate;
  draft.importance = kDefaultImportance;
  draft.severity = severity_of(cluster.rate, cluster.count);
  draft.action_kind = ActionKind::ClusterFailure;
  draft.judged_by = std::move(judged.judged_by);
  draft.metric = recurrence_metric(cluster, window_days);
  return draft;
}

}  // namespace

LoopResult<std::vector<RecDraft>> ToolFailureClustering::analyze(const AnalyzeCtx& ctx) const {
  // Raising both counts to at least 1 keeps a negative parameter from turning into a huge unsigned
  // threshold.
  const Thresholds limits{std::max<std::int64_t>(1, ctx.param_i64("min_count")), ctx.param_f64("min_rate"),
                          std::max<std::int64_t>(1, ctx.param_i64("min_abs"))};
  const std::int64_t window_days = ctx.param_i64("window_days");

  GrainQuery query = all_grains_query();
  query.since_ms = saturating_since(ctx.now_ms, window_days);
  auto grains = ctx.grains_of_type("tool", query);
  if (!grains) return std::unexpected(grains.error());

  PerTool per_tool = tally_tool_calls(*grains);
  const std::vector<Selected> selected = select_clusters(per_tool, limits);
  const CauseVerdicts verdicts = ctx.decider != nullptr ? classify_cause_texts(*ctx.decider, selected) : CauseVerdicts{};

  std::vector<RecDraft> drafts;
  drafts.reserve(selected.size());
  for (const auto& cluster : selected) {
    auto& members = *cluster.members;
    // Must run before the cause and the draft are built, as both the chosen stamp and the evidence
    // depend on this order.
    std::stable_sort(members.begin(), members.end(),
                     [](const ClusterMember& a, const ClusterMember& b) { return a.hash < b.hash; });
    // Without a decider even causes recorded on the grains are ignored, and the summary uses the
    // template without a cause.
    JudgedCause judged = ctx.decider != nullptr ? dominant_cause(members, verdicts) : JudgedCause{};
    drafts.push_back(cluster_draft(cluster, members, std::move(judged), window_days));
  }
  sort_by_target(drafts);
  return drafts;
}

}  // namespace kelno::loop
