/*
 * Runs an ASSEMBLE statement over several sources: it collects their results in FROM order,
 * removes duplicates, caps the total and fits the rest into a token budget. The steps hand on one
 * list per source, and the lists, cap leftovers and pinned costs are matched by FROM position, so
 * no step may reorder or remove a list. Pinned sources are priced before the remaining budget is
 * shared out. An Assembly then gathers output, drops and the remaining budget source by source.
 * Results are moved from step to step, so a list is spent once its source has been windowed.
 */
#include "cal/assemble/assemble_engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "cal/assemble/budget.hpp"
#include "cal/cal_warning.hpp"
#include "cal/payload/pipeline.hpp"
#include "cal/present/text_line.hpp"

namespace kelno::cal {

using shaping::SourceMeta;
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock cannot run backwards, so the cast to unsigned is sound. Fractions of a
// millisecond are cut off.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Adds in 64 bits and stops at the 32-bit maximum: 4294967290 + 10 gives 4294967295, where a plain
// sum would wrap to 4 and make a huge cost look tiny.
std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

bool subject_filtered(const NamedSource& source) {
  // Tested first because query is dereferenced on the next line.
  if (source.literal) return false;
  // Just a RECALL with a WHERE clause can count as filtered; other kinds of statement return false
  // here.
  const auto* recall = std::get_if<RecallStmt>(&source.query->node);
  return recall && recall->where_clause &&
         AssembleEngine::condition_references_subject(recall->where_clause->condition);
}

// Stable rank of each source (by FROM position) for keyed dedup.
std::vector<std::size_t> source_ranks(const std::vector<NamedSource>& sources,
                                      const std::optional<std::vector<PrioritySpec>>& priority) {
  std::vector<std::size_t> ranks(sources.size());
  if (!priority) {
    for (std::size_t i = 0; i < ranks.size(); ++i) ranks[i] = i;
    return ranks;
  }
  // Sorting pointers leaves the statement's own list in its written order. The sort is stable, so
  // equal weights keep that order: with a at 1, b at 3 and c at 3, the ranks are b 0, c 1, a 2,
  // and a source not named gets 3.
  std::vector<const PrioritySpec*> order;
  for (const auto& p : *priority) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](const PrioritySpec* a, const PrioritySpec* b) { return a->weight > b->weight; });
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ranks[i] = order.size();  // unnamed sources rank after every named one
    for (std::size_t r = 0; r < order.size(); ++r) {
      if (order[r]->label == sources[i].label) {
        // The first match is the best one, so a label listed twice takes its higher weight.
        ranks[i] = r;
        break;
      }
    }
  }
  return ranks;
}

// The name "_hash" stands for the grain's own hash and is not looked up among the fields. A
// missing field or a value that is not a string gives the empty key.
std::string dedup_key(const CalGrainResult& grain, const std::string& field) {
  if (field == "_hash") return grain.hash;
  if (grain.fields.is_object()) {
    auto it = grain.fields.find(field);
    if (it != grain.fields.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Flattens the lists, sorts by rank, keeps the first result per key and puts it back into the list
// it came from. With A = [x, y], B = [y, z] and B ranked first, B keeps y and z and A is left with
// x.
void dedup_across_sources(std::vector<std::vector<CalGrainResult>>& lists, const std::vector<std::size_t>& ranks,
                          const std::string& field) {
  struct Entry {
    std::size_t rank;
    // Remembers the home list, since sorting by rank loses the position.
    std::size_t source;
    CalGrainResult grain;
  };
  std::vector<Entry> all;
  for (std::size_t s = 0; s < lists.size(); ++s) {
    for (auto& g : lists[s]) all.push_back(Entry{ranks[s], s, std::move(g)});
    // The list holds moved-from results at this point and has to be emptied before survivors are
    // put back.
    lists[s].clear();
  }
  // Stability keeps each source's results in their original order, which the later cuts rely on
  // when they keep leading results.
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  std::unordered_set<std::string> seen;
  for (auto& e : all) {
    if (!seen.insert(dedup_key(e.grain, field)).second) continue;
    lists[e.source].push_back(std::move(e.grain));
  }
}

void dedup_by_hash(std::vector<std::vector<CalGrainResult>>& lists) {
  std::unordered_set<std::string> seen;
  for (auto& list : lists) {
    // Results without a hash are kept unconditionally; otherwise two literals, which have none,
    // would count as duplicates. The test also records the hash, so repeats within one source go
    // as well.
    std::erase_if(list, [&](const CalGrainResult& g) { return !g.hash.empty() && !seen.insert(g.hash).second; });
  }
}

// True for a RECALL whose ABOUT text has something other than white space, since a blank question
// gives the judge nothing to compare with.
bool judged_source(const NamedSource& source) {
  if (source.literal) return false;
  const auto* recall = std::get_if<RecallStmt>(&source.query->node);
  if (!recall || !recall->about) return false;
  const std::string& t = recall->about->text;
  // isspace is undefined for negative values, which a plain char can hold for bytes outside ASCII,
  // hence the cast.
  return std::any_of(t.begin(), t.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
}

// ---- the steps of one assembly, in the order they run ----

// The written unit is honoured: a multi-source budget is a token budget,
// so a budget in grains is refused rather than read as tokens.
CalResult<void> check_budget_unit(const AssembleStmt& stmt) {
  if (!stmt.budget || stmt.budget->unit != BudgetUnit::Grains) return {};
  return std::unexpected(CalError(
      CalErrorKind::InvalidQuery,
      {"BUDGET in grains is not supported with several ASSEMBLE sources; write the budget in tokens"},
      stmt.budget->span ? stmt.budget->span : stmt.span));
}

// Once some source filters by subject, the others are named: they bring
// results about every subject.
void warn_unfiltered_sources(const std::vector<NamedSource>& sources, std::vector<std::string>& warnings) {
  std::vector<std::string> unfiltered;
  bool any_filtered = false;
  for (const auto& s : sources) {
    if (subject_filtered(s)) any_filtered = true;
    else unfiltered.push_back(s.label);
  }
  // If no source filters by subject, or if all do, the sources are consistent and nothing is
  // reported.
  if (any_filtered && !unfiltered.empty()) {
    warnings.push_back(CalWarning(CalWarningKind::SourcesWithoutSubjectFilter, {join(unfiltered, ", ")}).to_string());
  }
}

// One source's results: its literal, or its statement run with the outer
// query's options and bindings (its own options win) and its pipeline.
CalResult<std::vector<CalGrainResult>> run_source(const CalExecutor& executor, const NamedSource& source,
                                                  const CalStoreFacade& facade, const CalQuery& query,
                                                  std::vector<std::string>& warnings) {
  if (source.literal) return std::vector<CalGrainResult>{literal_result(*source.literal)};
  CalQuery sub;
  sub.statement = *source.query;
  sub.pipeline = source.pipeline;
  // The options are replaced as a whole and not merged: a source with a single option of its own
  // inherits none of the outer ones.
  sub.with_options = source.with_options.empty() ? query.with_options : source.with_options;
  sub.let_values = query.let_values;
  sub.version = query.version;
  KELNO_TRY(CalResultPayload payload, executor.execute_statement(sub.statement, facade, sub, warnings));
  // The pipeline runs here, on the finished payload, so what later steps count and price is its
  // output.
  if (!source.pipeline.empty()) {
    payload = shaping::apply_pipeline(std::move(payload), source.pipeline, warnings, executor.config().max_limit)
                  .payload;
  }
  return extract_grains(std::move(payload));
}

// Every source in FROM order. The whole statement has one time limit,
// checked before each source; a source past its share is only reported.
CalResult<std::vector<std::vector<CalGrainResult>>> run_sources(const CalExecutor& executor,
                                                                const AssembleStmt& stmt,
                                                                const std::vector<NamedSource>& sources,
                                                                const CalStoreFacade& facade,
                                                                const CalQuery& query, Clock::time_point start,
                                                                std::vector<std::string>& warnings) {
  // The division needs at least one source; execute returns earlier when there are none. With four
  // sources the share is a quarter of the total time, unless the ceiling is lower.
  const std::uint64_t per_source_ms = std::min<std::uint64_t>(kAssembleTotalMs / sources.size(),
                                                              kAssembleSourceMsCeiling);
  std::vector<std::vector<CalGrainResult>> lists(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto elapsed = ms_since(start);
    // The check comes between sources, so a source already running is not interrupted, and the
    // last one can end past the limit without an error.
    if (elapsed > kAssembleTotalMs) {
      return std::unexpected(CalError(CalErrorKind::QueryTimeout,
                                      {std::to_string(elapsed), std::to_string(kAssembleTotalMs)}, stmt.span));
    }
    const auto& source = sources[i];
    const auto source_start = Clock::now();
    // An error in one source ends the whole assembly; results gathered so far are not returned.
    KELNO_TRY(lists[i], run_source(executor, source, facade, query, warnings));
    const auto spent = ms_since(source_start);
    if (spent > per_source_ms) {
      warnings.push_back("Source \"" + source.label + "\" took " + std::to_string(spent) +
                         "ms (limit: " + std::to_string(per_source_ms) + "ms)");
    }
  }
  return lists;
}

// WITH dedup(field) keeps a field value's first result by source priority;
// without it a grain met in several sources stays in the first.
void remove_duplicates(const AssembleStmt& stmt, const std::vector<NamedSource>& sources,
                       std::vector<std::vector<CalGrainResult>>& lists) {
  if (!stmt.assemble_with.empty()) {
    // Just the first WITH entry is read. A dedup without a field falls back to the hash, but still
    // goes through the ranked path, so PRIORITY decides which source keeps a shared grain.
    const auto& first = std::get<AssembleDedup>(stmt.assemble_with.front());
    dedup_across_sources(lists, source_ranks(sources, stmt.priority), first.field.value_or("_hash"));
  } else {
    dedup_by_hash(lists);
  }
}

std::size_t grain_total(const std::vector<std::vector<CalGrainResult>>& lists) {
  std::size_t total = 0;
  for (const auto& l : lists) total += l.size();
  return total;
}

// Past the post-dedup cap each source keeps its proportional share (at
// least one result); what it loses is returned per source, as dropped.
std::vector<std::vector<CalGrainResult>> cut_to_post_dedup_cap(std::vector<std::vector<CalGrainResult>>& lists,
                                                               std::size_t t0, std::vector<std::string>& warnings) {
  // Sized like lists even when nothing is cut, because execute indexes it for every source.
  std::vector<std::vector<CalGrainResult>> cap_cut(lists.size());
  if (t0 <= kPostDedupCap) return cap_cut;
  warnings.push_back("Post-dedup grain count (" + std::to_string(t0) + ") exceeds cap (" +
                     std::to_string(kPostDedupCap) + "); truncating");
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const std::size_t m = lists[i].size();
    // The share is rounded up. If the cap were 100, sources of 150 and 51 results would get
    // ceil(74.6) = 75 and ceil(25.4) = 26, 101 together, so the total can pass the cap by less
    // than one result per source.
    const double quota =
        std::ceil(static_cast<double>(kPostDedupCap) * (static_cast<double>(m) / static_cast<double>(t0)));
    // The outer minimum keeps an empty source at 0 despite the floor of one.
    const std::size_t k = std::min<std::size_t>(m, std::max<std::size_t>(1, static_cast<std::size_t>(quota)));
    if (k < m) {
      // The tail is moved out before the resize destroys it; in the other order the cut results
      // would be lost to the report.
      cap_cut[i].assign(std::make_move_iterator(lists[i].begin() + static_cast<std::ptrdiff_t>(k)),
                        std::make_move_iterator(lists[i].end()));
      lists[i].resize(k);
    }
  }
  return cap_cut;
}

// Pinned sources are kept whole, so their cost comes off the budget first
// and more than the budget is an error.
struct PinnedCost {
  // Indexed by FROM position; sources that are not pinned stay at 0.
  std::vector<std::uint32_t> per_source;
  std::uint32_t total = 0;
};
CalResult<PinnedCost> price_pinned_sources(const AssembleStmt& stmt, const std::vector<NamedSource>& sources,
                                           const std::vector<std::vector<CalGrainResult>>& lists,
                                           std::uint32_t budget) {
  PinnedCost cost{std::vector<std::uint32_t>(sources.size(), 0), 0};
  std::vector<std::string> pinned_labels;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].pinned) continue;
    // Prices the lists as dedup and the cap have left them, so this step must come after both.
    for (const auto& g : lists[i]) cost.per_source[i] = add_u32(cost.per_source[i], result_tokens(g));
    cost.total = add_u32(cost.total, cost.per_source[i]);
    pinned_labels.push_back(sources[i].label);
  }
  // A cost equal to the budget passes and leaves nothing for the other sources. Refusing more than
  // that is what lets execute subtract the total from the budget without wrapping.
  if (cost.total > budget) {
    // Sorted so that the message does not depend on the FROM order.
    std::sort(pinned_labels.begin(), pinned_labels.end());
    return std::unexpected(CalError(CalErrorKind::PinnedSourcesOverBudget,
                                    {join(pinned_labels, ", "), std::to_string(cost.total), std::to_string(budget)},
                                    stmt.span));
  }
  return cost;
}

// What a source's window left of its results.
struct SourceCut {
  std::vector<CalGrainResult> kept;
  std::vector<CalGrainResult> budget_cut;
  std::vector<CalGrainResult> off_topic;
  // Tokens of the kept results. It can exceed the cap, because a first result is taken whatever
  // its size.
  std::uint32_t used = 0;
};

// The judge's relevance of each result; none when the source asks no
// question, the judge fails, or its answer does not cover every result.
std::optional<Judgments> judge_source(const core::decide::DecisionBackend* judge, const NamedSource& source,
                                      const std::vector<CalGrainResult>& list) {
  // The cheap tests come first, so no candidate is rendered and no judge is asked without need.
  if (judge == nullptr || !judged_source(source) || list.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  for (const auto& g : list) {
    // Candidates follow the order of the list, so judgment k belongs to result k.
    candidates.push_back(render_grain_text_line(GrainView::from_result(g.grain_type, g.hash, g.fields), std::nullopt));
  }
  auto judged = judge_candidates(*judge, std::get<RecallStmt>(source.query->node).about->text, candidates);
  // fit_by_relevance indexes the judgments by list position, so a count that differs would read
  // out of range. Returning nothing makes window_source fall back to fit_in_order.
  if (judged && judged->judgments.size() == candidates.size()) return std::move(*judged);
  return std::nullopt;
}

// A calibrated judge's off-topic results go first; the rest fill the cap
// most relevant first, the first one always (ties keep source order).
SourceCut fit_by_relevance(std::vector<CalGrainResult>& list, const Judgments& judgments, std::uint32_t cap) {
  SourceCut cut;
  std::vector<float> relevance;
  std::vector<CalGrainResult> rest;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const float r = judgments.judgments[k].relevance;
    // Scores from a judge that is not calibrated serve for ranking alone, since an absolute
    // threshold means nothing for them. A score exactly at the threshold stays.
    if (judgments.provenance.calibrated && r < kOffTopicRelevance) {
      cut.off_topic.push_back(std::move(list[k]));
    } else {
      rest.push_back(std::move(list[k]));
      relevance.push_back(r);
    }
  }
  // Positions are sorted instead of the results, so rest stays in source order for the final
  // split.
  std::vector<std::size_t> order(rest.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return relevance[a] > relevance[b]; });
  std::vector<bool> take(rest.size(), false);
  bool any = false;
  for (std::size_t k : order) {
    const std::uint32_t t = result_tokens(rest[k]);
    // Filling stops at the first result that does not fit, even if a later one would. With a cap
    // of 100 and costs of 60, 50 and 10 by falling relevance, 60 is taken, 50 would make 110, and
    // 10 is not tried. The sum is formed in 64 bits so that it cannot wrap below the cap.
    if (any && std::uint64_t{cut.used} + t > cap) break;
    cut.used = add_u32(cut.used, t);
    take[k] = true;
    any = true;
  }
  // Relevance decides what is kept, not how it is ordered: both parts are filled in source order.
  for (std::size_t k = 0; k < rest.size(); ++k) (take[k] ? cut.kept : cut.budget_cut).push_back(std::move(rest[k]));
  return cut;
}

// Without judgments a source keeps its leading results up to the cap, the
// first one always.
SourceCut fit_in_order(std::vector<CalGrainResult>& list, std::uint32_t cap) {
  SourceCut cut;
  std::size_t k = 0;
  for (; k < list.size(); ++k) {
    const std::uint32_t t = result_tokens(list[k]);
    // The test on k admits the first result even when it alone is over the cap, so a source with
    // results does not come out empty.
    if (k > 0 && std::uint64_t{cut.used} + t > cap) break;
    cut.used = add_u32(cut.used, t);
  }
  // The tail goes to budget_cut first; resize then destroys the moved-from elements and leaves the
  // leading k for kept.
  cut.budget_cut.assign(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(k)),
                        std::make_move_iterator(list.end()));
  list.resize(k);
  cut.kept = std::move(list);
  return cut;
}

// The assembly as the sources fill it, in FROM order.
struct Assembly {
  // Starts as the full budget and falls by what each source used, pinned ones included.
  std::uint32_t remaining = 0;
  // Counts budget and cap cuts. Off-topic results are counted apart, as they were removed for
  // relevance and not for space.
  std::uint64_t dropped_count = 0;
  std::uint64_t off_topic_total = 0;
  std::vector<std::string> off_topic_sources;
  std::vector<std::string> providers;  // each once, in order of first mention
  // Sources that lost results to the token window; losses to the post-dedup cap alone do not put a
  // source here.
  std::vector<std::string> window_sources;
  std::vector<SourceMeta> metas;
  std::vector<CalGrainResult> output;
};

// Splits a comma-separated list and adds the names not seen yet: "a,b" followed by "b,c" leaves a,
// b, c. Spaces are not trimmed, so "b" and " b" would be two names.
void note_providers(Assembly& a, std::string_view text) {
  while (true) {
    const auto comma = text.find(',');
    std::string piece(text.substr(0, comma));
    if (std::find(a.providers.begin(), a.providers.end(), piece) == a.providers.end()) a.providers.push_back(piece);
    // Without this break the last piece would loop forever, because npos + 1 wraps to 0 and
    // removes nothing.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

// A source's cap is its share, never more than what earlier sources left.
void window_source(Assembly& a, const NamedSource& source, std::vector<CalGrainResult>& list,
                   std::vector<CalGrainResult>& cap_cut, std::uint32_t pinned_cost, std::uint32_t share,
                   const core::decide::DecisionBackend* judge) {
  SourceMeta meta;
  meta.label = source.label;
  SourceCut cut;
  // A pinned source skips both judge and cap, and its cost is the one already computed by
  // price_pinned_sources.
  if (source.pinned) {
    meta.tokens_allocated = pinned_cost;
    cut.used = pinned_cost;
    cut.kept = std::move(list);
  } else {
    // The remainder can be below the share when an earlier source overran. With a budget of 100
    // and two shares of 50, a first source whose single result costs 70 leaves 30, so the second
    // is capped at 30.
    const std::uint32_t cap = std::min(a.remaining, share);
    meta.tokens_allocated = cap;
    if (auto judgments = judge_source(judge, source, list)) {
      cut = fit_by_relevance(list, *judgments, cap);
      if (!cut.off_topic.empty()) {
        a.off_topic_total += cut.off_topic.size();
        a.off_topic_sources.push_back(source.label);
        // Providers are noted just when the judge removed something, since they are named solely
        // in the off-topic warning.
        note_providers(a, judgments->provenance.providers);
      }
    } else {
      cut = fit_in_order(list, cap);
    }
  }
  a.dropped_count += cut.budget_cut.size() + cap_cut.size();
  if (!cut.budget_cut.empty()) a.window_sources.push_back(source.label);
  // Dropped results are listed by reason: off-topic, then budget, then the post-dedup cap.
  for (auto* part : {&cut.off_topic, &cut.budget_cut, &cap_cut}) {
    for (auto& g : *part) meta.dropped.push_back(std::move(g));
  }
  meta.grain_count = cut.kept.size();
  meta.tokens_used = cut.used;
  // Clamped at 0 because an oversized first result can cost more than what is left, and the
  // unsigned subtraction would wrap to a huge budget.
  a.remaining = cut.used >= a.remaining ? 0 : a.remaining - cut.used;
  for (auto& g : cut.kept) a.output.push_back(std::move(g));
  a.metas.push_back(std::move(meta));
}

// The off-topic note, then the window note. The window's total covers
// every dropped result: the count before the post-dedup cap when the cap
// cut anything.
void warn_dropped(const Assembly& a, const AssembleStmt& stmt, std::uint32_t budget, std::size_t t0,
                  std::uint64_t total_available, std::vector<std::string>& warnings) {
  if (a.off_topic_total > 0) {
    warnings.push_back(CalWarning(CalWarningKind::JudgedOffTopic,
                                  {join(a.providers, ","), std::to_string(a.off_topic_total),
                                   join(a.off_topic_sources, ", "), "0.1"})
                           .to_string());
  }
  // Cuts made by the cap alone do not trigger this note; cut_to_post_dedup_cap has already warned
  // about them.
  if (!a.window_sources.empty()) {
    const std::uint64_t matched = t0 > kPostDedupCap ? t0 : total_available;
    warnings.push_back(
        CalWarning::assembly_windowed(!stmt.budget, budget, a.dropped_count, matched, join(a.window_sources, ", "))
            .to_string());
  }
}

}  // namespace

CalGrainResult literal_result(std::string text) {
  CalGrainResult r;
  // The hash is left unset, which is how dedup_by_hash knows to keep every literal.
  r.grain_type = "literal";
  r.fields = core::Json::object();
  r.fields["content"] = std::move(text);
  r.score = 1.0;
  r.is_deterministic = true;
  return r;
}

// Pinned pricing and both window fits use this one estimate, so their figures can be compared. An
// estimate beyond 32 bits is held at the maximum instead of being truncated to a small number.
std::uint32_t result_tokens(const CalGrainResult& grain) {
  const std::size_t t = estimate_tokens(GrainView::from_result(grain.grain_type, grain.hash, grain.fields));
  return t > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(t);
}

// Searches both sides of AND and OR, so a single mention of the subject is enough, even when the
// other side of an OR leaves it open. Condition kinds without a case of their own reach the
// catch-all and return false, so a new kind that nests conditions needs a case here.
bool AssembleEngine::condition_references_subject(const Condition& condition) {
  return std::visit(overloaded{
                        [](const ComparisonCond& c) { return c.field == "subject"; },
                        [](const InCond& c) { return c.field == "subject"; },
                        [](const AndCond& c) {
                          return condition_references_subject(*c.left) || condition_references_subject(*c.right);
                        },
                        [](const OrCond& c) {
                          return condition_references_subject(*c.left) || condition_references_subject(*c.right);
                        },
                        [](const auto&) { return false; },
                    },
                    condition.node);
}

CalResult<CalResultPayload> AssembleEngine::execute(const AssembleStmt& stmt, const CalStoreFacade& facade,
                                                    const CalQuery& query,
                                                    std::vector<std::string>& warnings) const {
  // Taken before any work, so the time limit in run_sources covers the whole statement.
  const auto start = Clock::now();
  // Gives the reference below something lasting to bind to when the statement has no source list.
  static const std::vector<NamedSource> kNoSources;
  const auto& sources = stmt.sources ? *stmt.sources : kNoSources;
  // Also guards the division by the number of sources in run_sources. The result here is an empty
  // Grains payload, not an Assembled one.
  if (sources.empty()) return CalResultPayload{payload::Grains{{}, 0}};
  KELNO_TRY_VOID(check_budget_unit(stmt));
  warn_unfiltered_sources(sources, warnings);

  KELNO_TRY(auto lists, run_sources(executor_, stmt, sources, facade, query, start, warnings));
  remove_duplicates(stmt, sources, lists);
  // Counted between dedup and the cap; total_available is counted after the cap. The window
  // warning needs both figures, so neither line can move across the cut.
  const std::size_t t0 = grain_total(lists);
  std::vector<std::vector<CalGrainResult>> cap_cut = cut_to_post_dedup_cap(lists, t0, warnings);

  const std::uint32_t budget = stmt.budget ? stmt.budget->tokens : kDefaultAssembleBudget;
  const std::uint64_t total_available = grain_total(lists);
  KELNO_TRY(const PinnedCost pinned, price_pinned_sources(stmt, sources, lists, budget));
  // The views point at labels owned by the statement, which outlives this call.
  std::vector<std::string_view> unpinned_labels;
  for (const auto& s : sources) {
    if (!s.pinned) unpinned_labels.push_back(s.label);
  }
  const auto shares = allocate_budget(unpinned_labels, budget - pinned.total, stmt.priority);

  // Asked once per statement; every judged source uses the same backend.
  const std::shared_ptr<const core::decide::DecisionBackend> judge = facade.decider();
  Assembly assembly;
  // The full budget, not the part left after pinning: window_source takes off pinned costs when it
  // reaches those sources.
  assembly.remaining = budget;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Pinned labels were not passed to allocate_budget, so their share is not looked up.
    const std::uint32_t share = sources[i].pinned ? 0 : shares.at(sources[i].label);
    window_source(assembly, sources[i], lists[i], cap_cut[i], pinned.per_source[i], share, judge.get());
  }

  // Summed before metas is moved into the payload. The total can exceed the budget, since a
  // source's first result is kept even when it does not fit.
  std::uint32_t total_tokens = 0;
  for (const auto& m : assembly.metas) total_tokens = add_u32(total_tokens, m.tokens_used);
  // Reported for assemblies without drops too, with false. Off-topic removals do not count as
  // drops here.
  facade.note_assembly_budget(assembly.dropped_count > 0);
  warn_dropped(assembly, stmt, budget, t0, total_available, warnings);

  payload::Assembled assembled;
  assembled.grains = std::move(assembly.output);
  assembled.sources = std::move(assembly.metas);
  assembled.total_tokens = total_tokens;
  assembled.budget_limit = budget;
  assembled.total_available = total_available;
  assembled.progressive = false;
  return CalResultPayload{std::move(assembled)};
}

}  // namespace kelno::cal
