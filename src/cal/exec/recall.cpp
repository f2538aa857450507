// RECALL execution. The central point is the scan window: a RECALL asks the
// facade for exactly the grains the caller wants unless a later step
// (residual WHERE, COUNT, an aggregate, ORDER BY on another field than
// created_at) must see every match; then the recall is widened to the whole
// window, the step runs over it and the result is cut back afterwards. A
// widened scan that comes back full is reported (CAL-W015): the answer is
// bounded, not complete.
#include "cal/exec/recall.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "cal/ast/box.hpp"
#include "cal/exec/executor.hpp"
#include "cal/exec/hits.hpp"
#include "cal/exec/time_window.hpp"
#include "cal/exec/where_eval.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal {
namespace {

// What the pipeline contains, regardless of stage order. The two pointers borrow from the query's
// pipeline, so the survey must not outlive it or survive a change to it.
struct PipelineSurvey {
  const stage::OrderBy* order_by = nullptr;
  bool has_count = false;
  const stage::Aggregate* aggregate = nullptr;
  bool has_limit = false;
  bool has_first = false;
};

PipelineSurvey survey(const std::vector<PipelineStage>& pipeline) {
  PipelineSurvey s;
  for (const auto& st : pipeline) {
    // The first ORDER BY and the first aggregate win; later ones are ignored here.
    if (const auto* o = std::get_if<stage::OrderBy>(&st.node); o && !s.order_by) s.order_by = o;
    if (std::holds_alternative<stage::Count>(st.node)) s.has_count = true;
    if (const auto* a = std::get_if<stage::Aggregate>(&st.node); a && !s.aggregate) s.aggregate = a;
    if (std::holds_alternative<stage::Limit>(st.node)) s.has_limit = true;
    if (std::holds_alternative<stage::First>(st.node)) s.has_first = true;
  }
  return s;
}

std::string aggregate_upper(AggregateFn fn) {
  std::string name(aggregate_name(fn));
  // The arithmetic holds for names made of lower-case ASCII letters alone: 's' becomes 'S', but an
  // underscore would come out as '?'.
  for (char& c : name) c = static_cast<char>(c - 'a' + 'A');
  return name;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts from the maximum rather than adding first, because a + b could already have
  // wrapped to a small number and turned a huge limit into a tiny one.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The pipeline's own LIMIT after ORDER BY created_at, as a grain count.
std::optional<std::uint64_t> pushed_pipeline_limit(const std::vector<PipelineStage>& pipeline, bool descending) {
  // Walks the stages in order until one settles the count. OFFSET 20 then LIMIT 10 gives 30,
  // because the recall must also fetch the 20 grains the pipeline will skip.
  std::uint64_t offset = 0;
  for (const auto& st : pipeline) {
    if (std::holds_alternative<stage::Select>(st.node) || std::holds_alternative<stage::Project>(st.node)) continue;
    if (const auto* o = std::get_if<stage::OrderBy>(&st.node)) {
      if (o->field == "created_at" && o->descending == descending) continue;
      // A sort on another field or in the other direction would choose different grains than the
      // recall's order does, so no limit may be pushed past it.
      return std::nullopt;
    }
    if (const auto* off = std::get_if<stage::Offset>(&st.node)) {
      offset = saturating_add(offset, off->value);
      continue;
    }
    if (const auto* lim = std::get_if<stage::Limit>(&st.node)) return saturating_add(offset, lim->value);
    if (std::holds_alternative<stage::First>(st.node)) return saturating_add(offset, 1);
    // Another kind of stage ahead of the LIMIT may need more grains than the LIMIT names, so
    // nothing is pushed.
    return std::nullopt;
  }
  return std::nullopt;
}

template <class T>
T clamp01(T v) {
  return std::clamp(v, T{0}, T{1});
}

// Options are applied in written order, so a repeated option that sets the same parameter
// overrides the earlier one. Out-of-range numbers are mostly pulled into range instead of
// rejected. The first error stops the loop; it carries no position, which apply_recall_options
// adds.
CalResult<void> apply_with_options(const std::vector<WithOption>& options, RecallParams& p) {
  for (const auto& option : options) {
    const auto r = std::visit(
        overloaded{
            [&](const with::Superseded&) -> CalResult<void> { p.current_only = false; return {}; },
            [&](const with::ScoreBreakdown&) -> CalResult<void> { p.score_breakdown = true; return {}; },
            [&](const with::Explanation&) -> CalResult<void> { p.explanation = true; return {}; },
            [&](const with::Provenance&) -> CalResult<void> { p.provenance = true; return {}; },
            [&](const with::ContradictionDetection&) -> CalResult<void> { p.contradiction_detection = true; return {}; },
            [&](const with::Diversity& o) -> CalResult<void> {
              // A missing lambda means 0.5; a given one is limited to 0 through 1, so 1.7 becomes
              // 1.
              p.diversity = o.lambda ? clamp01(static_cast<float>(*o.lambda)) : 0.5F;
              return {};
            },
            [&](const with::Dedup&) -> CalResult<void> { p.dedup = true; return {}; },
            [&](const with::Rerank& o) -> CalResult<void> {
              p.rerank = RerankRequest{0, o.model, 0, 30};
              return {};
            },
            [&](const with::LlmRerank&) -> CalResult<void> {
              // Options that need an external model fail the whole RECALL, so the caller does not
              // mistake a plain answer for a reranked one.
              return std::unexpected(CalError(CalErrorKind::ExternalLlmOption, {"llm_rerank"}));
            },
            [&](const with::Hyde&) -> CalResult<void> {
              return std::unexpected(CalError(CalErrorKind::ExternalLlmOption, {"hyde"}));
            },
            [&](const with::QueryExpansion&) -> CalResult<void> { p.query_expansion = true; return {}; },
            [&](const with::QueryDecompose&) -> CalResult<void> { p.query_decompose = true; return {}; },
            [&](const with::ConflictResolution&) -> CalResult<void> { p.conflict_resolution = true; return {}; },
            [&](const with::IncludeSources&) -> CalResult<void> { p.include_sources = true; return {}; },
            [&](const with::AnnotateRelativeTime&) -> CalResult<void> { p.relative_time = true; return {}; },
            [&](const with::RecencyWeight& o) -> CalResult<void> { p.recency_weight = o.weight; return {}; },
            [&](const with::MinScore& o) -> CalResult<void> { p.min_score = o.score; return {}; },
            [&](const with::MultiHop& o) -> CalResult<void> {
              p.multi_hop = true;
              // Zero becomes 1 and 7 becomes 3. The minimum is taken before narrowing to eight
              // bits; otherwise 256 would wrap to 0.
              p.multi_hop_depth = o.hops == 0 ? 1 : static_cast<std::uint8_t>(std::min<std::uint64_t>(o.hops, 3));
              return {};
            },
            [&](const with::SessionAffinity& o) -> CalResult<void> { p.session_affinity = clamp01(o.boost); return {}; },
            [&](const with::SubjectAffinity& o) -> CalResult<void> { p.subject_affinity = clamp01(o.boost); return {}; },
            [&](const with::SessionCoverage& o) -> CalResult<void> {
              p.session_coverage = o.min_per_ns == 0 ? 1 : std::min<std::uint64_t>(o.min_per_ns, 10);
              return {};
            },
            [&](const with::MaxNamespaces& o) -> CalResult<void> {
              p.max_namespaces = o.max == 0 ? 1 : std::min<std::uint64_t>(o.max, 100);
              return {};
            },
            [&](const with::Exhaustive& o) -> CalResult<void> {
              ExhaustiveSettings e;
              // An absent count and a zero count differ: absent gives 3 rounds, zero gives 1, and
              // 9 is cut to 5.
              if (!o.max_rounds) e.rounds = 3;
              else if (*o.max_rounds == 0) e.rounds = 1;
              else e.rounds = static_cast<std::uint8_t>(std::min<std::uint64_t>(*o.max_rounds, 5));
              p.exhaustive = e;
              return {};
            },
            [&](const with::SessionCensus& o) -> CalResult<void> {
              SessionCensusSettings s;
              // Same scheme with other bounds: absent gives 2, zero gives 1, and 25 is cut to 10.
              if (!o.min_per_session) s.sessions = 2;
              else if (*o.min_per_session == 0) s.sessions = 1;
              else s.sessions = static_cast<std::uint8_t>(std::min<std::uint64_t>(*o.min_per_session, 10));
              s.weight = o.min_score ? clamp01(*o.min_score) : 0.35;
              p.session_census = s;
              return {};
            },
            [&](const with::AggregationIntent&) -> CalResult<void> { p.aggregation_intent = true; return {}; },
            [&](const with::PreferenceEnrichment&) -> CalResult<void> { p.preference_enrichment = true; return {}; },
            // Disclosure, consistency, locale and cache shape the output, not the recall.
            [](const auto&) -> CalResult<void> { return {}; },
        },
        option);
    if (!r) return r;
  }
  return {};
}

// Appends the text and its DID form, skipping what the list already holds: "alice" adds "alice"
// and "did:alice", while "did:alice" adds itself alone. The bare form is not derived from a DID.
void add_did_prefixed(std::vector<std::string>& out, const std::string& s) {
  auto push = [&](std::string t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  };
  push(s);
  if (!s.starts_with("did:")) push("did:" + s);
}

// Orders by the resolved value of `field`: numbers before texts before
// booleans, numbers by value and texts by bytes; grains without the value
// stay last in either direction. Stable.
void sort_grains_by(std::vector<CalGrainResult>& grains, const std::string& field, bool descending) {
  auto rank = [](const std::optional<core::Json>& v) {
    if (!v || v->is_null()) return 3;
    if (v->is_number()) return 0;
    if (v->is_string()) return 1;
    return 2;
  };
  // Each field is resolved once up front and paired with its grain's index, so the comparator need
  // not resolve it again and the grains stay in place during the sort.
  std::vector<std::pair<std::optional<core::Json>, std::size_t>> keys;
  keys.reserve(grains.size());
  for (std::size_t i = 0; i < grains.size(); ++i) keys.emplace_back(resolve_grain_field(grains[i], field), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const int ra = rank(a.first);
    const int rb = rank(b.first);
    // Tested before the direction is looked at, which is what keeps missing values last when
    // descending. Two missing values compare as equal and keep their order.
    if (ra == 3 || rb == 3) return ra < rb;
    // Descending reverses the type groups too: booleans, then texts, then numbers.
    if (ra != rb) return descending ? ra > rb : ra < rb;
    bool less = false;
    bool greater = false;
    if (ra == 0) {
      // Comparing as double lets integers and fractions mix, so 2 and 2.0 tie. Integers beyond
      // 2^53 that round to the same double also tie.
      less = a.first->template get<double>() < b.first->template get<double>();
      greater = a.first->template get<double>() > b.first->template get<double>();
    } else if (ra == 1) {
      less = a.first->template get_ref<const std::string&>() < b.first->template get_ref<const std::string&>();
      greater = a.first->template get_ref<const std::string&>() > b.first->template get_ref<const std::string&>();
    } else {
      less = !a.first->template get<bool>() && b.first->template get<bool>();
      greater = a.first->template get<bool>() && !b.first->template get<bool>();
    }
    // Swapping to the strict opposite, rather than negating less, leaves ties false both ways. The
    // sort needs that for a valid ordering and to keep equal grains in their earlier order.
    return descending ? greater : less;
  });
  std::vector<CalGrainResult> sorted;
  sorted.reserve(grains.size());
  // Each index occurs once in keys, so no grain is moved from twice.
  for (const auto& [key, index] : keys) sorted.push_back(std::move(grains[index]));
  grains = std::move(sorted);
}

// Sorted writing gives objects with the same content one key whatever their member order. Strings
// are used without quotes, so the text "5" and the number 5 share a key.
std::string dedup_key(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return core::write_sorted(value);
}

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the steps of one RECALL, in the order they run ----

// 1-2. Kind and free text.
RecallParams kind_and_text(const RecallStmt& stmt) {
  RecallParams params;
  if (stmt.grain_type != GrainTypePlural::All) {
    // The direct cast requires both enums to give each kind the same numeric value, All aside. A
    // kind added or moved in one must be matched in the other.
    params.grain_type = static_cast<core::GrainType>(static_cast<std::uint8_t>(stmt.grain_type));
  }
  // ABOUT takes precedence; the LIKE text is used when there is no ABOUT.
  if (stmt.about) params.query = stmt.about->text;
  else if (stmt.like) params.query = stmt.like->text;
  return params;
}

// 4. Consent subjects are stored both bare and as DIDs.
void widen_consent_subjects(const RecallStmt& stmt, RecallParams& params) {
  if (stmt.grain_type != GrainTypePlural::Consents) return;
  // A single subject is folded into the list and then cleared, because leaving it set would still
  // restrict the recall to its one spelling.
  if (params.subject) {
    if (!params.subjects) params.subjects.emplace();
    params.subjects->push_back(*params.subject);
    if (!params.subject->starts_with("did:")) params.subjects->push_back("did:" + *params.subject);
    params.subject.reset();
  }
  if (params.subjects) {
    // Rebuilding adds the DID form for the entries that were already listed and removes repeats.
    // Subject "alice" alone gives "alice", "did:alice" here, and the rebuild leaves exactly those
    // two.
    std::vector<std::string> rebuilt;
    for (const auto& t : *params.subjects) add_did_prefixed(rebuilt, t);
    params.subjects = std::move(rebuilt);
  }
}

// 5. Time window, as text and as millisecond bounds.
CalResult<void> apply_time_window(const RecallStmt& stmt, RecallParams& params) {
  if (stmt.since && stmt.until) {
    params.time_window = "between " + stmt.since->expression + " and " + stmt.until->expression;
  } else if (stmt.since) {
    params.time_window = stmt.since->expression;
  } else if (stmt.until) {
    params.time_window = "before " + stmt.until->expression;
  }
  // BETWEEN comes last and so replaces any text built from SINCE or UNTIL.
  if (stmt.between) params.time_window = "between " + stmt.between->start + " and " + stmt.between->end;
  if (!params.time_window) return {};
  // The clock is read once, so both bounds of a relative window are measured from the same moment.
  auto bounds = parse_time_window(*params.time_window, wall_clock_ms());
  if (!bounds) {
    CalError e = std::move(bounds).error();
    // The window text may be pieced together from several clauses, so an error points at the whole
    // statement.
    e.set_span(stmt.span);
    return std::unexpected(std::move(e));
  }
  params.since_ms = bounds->since_ms;
  params.until_ms = bounds->until_ms;
  return {};
}

// How many grains the recall asks for and how many the caller gets back.
struct ScanPlan {
  // Upper bound for every limit in the plan.
  std::uint64_t window = 0;
  // What the facade is asked for; it may grow to the window.
  std::uint64_t limit = 0;
  // What the caller wanted before any widening, used to cut the results back.
  std::uint64_t user_limit = 0;
  // Why the scan was widened to the whole window; none when it was not.
  std::optional<std::string> reason;
  // The pipeline's LIMIT past the window, pushed into the recall.
  std::optional<std::string> pushdown_note;
};

// 6. Result limit; every form is capped by the scan window.
ScanPlan result_limit(const RecallStmt& stmt, std::uint64_t window, std::uint64_t default_limit) {
  ScanPlan plan;
  plan.window = window;
  // Later lines override earlier ones. With a default of 20, RECENT 50 and LIMIT 10 in a window of
  // 1000, the limit ends at 10.
  plan.limit = std::min(default_limit, window);
  if (stmt.recent) plan.limit = std::min(stmt.recent->count, window);
  if (stmt.limit) plan.limit = std::min(*stmt.limit, window);
  // Saved before the next line widens the scan. Contradictions are picked out after the recall, so
  // a scan of just the caller's count could miss them; mark_contradictions cuts back to this
  // number.
  plan.user_limit = plan.limit;
  if (stmt.contradictions) plan.limit = window;
  return plan;
}

// 13. Namespace and user: the executor's own namespace replaces any the
// statement names; otherwise the facade's default applies.
void scope_recall(const CalExecutorConfig& config, const CalStoreFacade& facade, RecallParams& params) {
  if (config.namespace_name) {
    params.namespace_name = config.namespace_name;
    // The statement's namespace list has to go as well, or it would stand beside the configured
    // namespace and could widen the recall past it.
    params.namespaces.reset();
  } else if (!params.namespace_name && !params.namespaces) {
    if (auto ns = facade.default_namespace()) params.namespace_name = std::move(*ns);
  }
  // A configured user likewise overrides one taken from WHERE.
  if (config.user_id) params.user_id = config.user_id;
}

// 8. Residual condition: what the WHERE clause leaves, plus a check for
// every pushed-down constraint the facade does not apply itself.
CalResult<std::optional<Condition>> residual_condition(const Condition* where, const RecallStmt& stmt,
                                                       const RecallParams& params, const CalStoreFacade& facade,
                                                       std::vector<std::string>& warnings) {
  std::optional<Condition> residual;
  if (where) {
    KELNO_TRY(residual, plan_residual_where(*where, stmt.grain_type, warnings));
  }
  // Needs params with namespace and user already settled by scope_recall; otherwise a facade that
  // does not apply them would leave the executor's own confinement unchecked.
  residual = and_conditions(std::move(residual), unapplied_pushdown(params, facade.recall_pushdown()));
  if (where) residual = and_conditions(std::move(residual), unapplied_text_contains(*where, params));
  return residual;
}

// 9-10. A later step that must see every match widens the scan to the
// window; otherwise ORDER BY created_at goes to the recall and the
// pipeline's own LIMIT with it.
void widen_or_push_down(const RecallStmt& stmt, const CalQuery& query, const PipelineSurvey& pipe,
                        bool has_residual, ScanPlan& plan, RecallParams& params) {
  // RECALL CONTRADICTIONS already scans the window and has its own warning for a full scan, so it
  // gets no reason here. For other recalls the first match names the reason, even if several
  // apply.
  if (!stmt.contradictions) {
    if (pipe.order_by && pipe.order_by->field != "created_at") plan.reason = "ORDER BY " + pipe.order_by->field;
    else if (pipe.has_count) plan.reason = "COUNT";
    else if (pipe.aggregate) plan.reason = aggregate_upper(pipe.aggregate->function) + " " + pipe.aggregate->field;
    else if (has_residual) plan.reason = "a post-retrieval WHERE filter";
  }
  const bool order_by_created = pipe.order_by && pipe.order_by->field == "created_at";
  if (order_by_created) {
    // Set even when COUNT or a filter widens the scan: if more grains match than the window holds,
    // the recall order decides which ones are seen.
    params.order_by = "created_at";
    params.descending = pipe.order_by->descending;
  }
  if (plan.reason) {
    // With LIMIT 10, a residual filter and a window of 1000, the recall asks for 1000 and
    // user_limit keeps the 10. Applying 10 to the recall itself could leave too few grains after
    // filtering.
    plan.user_limit = plan.limit;
    plan.limit = plan.window;
  } else if (!stmt.recent && !stmt.contradictions && !stmt.limit && order_by_created) {
    if (auto c = pushed_pipeline_limit(query.pipeline, pipe.order_by->descending)) {
      // The pipeline's LIMIT stands in for the default when the statement gives no count of its
      // own. A pushed count of 1500 in a window of 1000 asks for 1000 and leaves a note, so a full
      // scan is still reported.
      plan.limit = std::min(*c, plan.window);
      if (*c > plan.window) plan.pushdown_note = "ORDER BY created_at \xE2\x80\xA6 LIMIT " + std::to_string(*c);
    }
  }
  params.limit = plan.limit;
}

// 11-12. WITH options.
CalResult<void> apply_recall_options(const RecallStmt& stmt, const CalQuery& query, RecallParams& params) {
  if (auto r = apply_with_options(query.with_options, params); !r) {
    CalError e = std::move(r).error();
    e.set_span(stmt.span);
    return std::unexpected(std::move(e));
  }
  // Can be tested only after the options have been applied, since they set exhaustive.
  if (params.exhaustive && !stmt.about) {
    return std::unexpected(CalError::unexpected(
        "ABOUT clause (WITH exhaustive requires a semantic search query)", "no ABOUT clause", stmt.span,
        "Add an ABOUT clause: RECALL facts ABOUT \"...\" WITH exhaustive"));
  }
  return {};
}

// 20-21. Sort, then cut a widened scan back to the caller's count unless a
// pipeline step counts, limits or aggregates it.
void sort_and_cut(std::vector<CalGrainResult>& results, const PipelineSurvey& pipe, const ScanPlan& plan) {
  // Sorting has to precede the cut; otherwise the caller would get the first grains retrieved
  // instead of the first in the requested order.
  if (pipe.order_by) sort_grains_by(results, pipe.order_by->field, pipe.order_by->descending);
  // COUNT over 400 matches must see all 400, not the caller's 10, and LIMIT or FIRST does its own
  // cutting later in the pipeline.
  if (plan.reason && !pipe.has_limit && !pipe.has_count && !pipe.has_first && !pipe.aggregate &&
      results.size() > plan.user_limit) {
    results.resize(static_cast<std::size_t>(plan.user_limit));
  }
}

// 22. WITH dedup(field): the first grain of each value wins.
void dedup_by_fields(const CalQuery& query, std::vector<CalGrainResult>& results) {
  for (const auto& option : query.with_options) {
    const auto* d = std::get_if<with::Dedup>(&option);
    // Dedup without a field is left to the flag already passed to the recall.
    if (!d || !d->field) continue;
    // A fresh set for each option keeps values of different fields from being mistaken for
    // repeats.
    std::unordered_set<std::string> seen;
    std::erase_if(results, [&](const CalGrainResult& g) {
      if (!g.fields.is_object()) return false;
      auto it = g.fields.find(*d->field);
      // Grains without the field are all kept, since they have no value to compare. As this runs
      // after the cut, removed grains are not replaced and the answer can fall below the caller's
      // count.
      if (it == g.fields.end()) return false;
      return !seen.insert(dedup_key(*it)).second;
    });
  }
}

// 23-24. Score options.
void apply_score_options(const RecallStmt& stmt, const RecallParams& params, std::vector<CalGrainResult>& results,
                         std::vector<std::string>& warnings) {
  if (params.min_score) {
    if (!stmt.about) {
      warnings.push_back(CalWarning(CalWarningKind::OptionWithoutEffect,
                                    {"min_score", "RECALL",
                                     "a RECALL with no ABOUT clause ranks structurally and every hit carries "
                                     "the sentinel score 1.0, which min_score exempts"})
                             .to_string());
    } else {
      const double min = *params.min_score;
      // Written as a negated >= so that a NaN score is removed too; score < min would let it
      // through.
      std::erase_if(results, [&](const CalGrainResult& g) { return !g.is_deterministic && !(g.score >= min); });
    }
  }
  if (params.score_breakdown) {
    warnings.push_back(CalWarning(CalWarningKind::OptionWithoutEffect,
                                  {"score_breakdown", "RECALL",
                                   "this recall path returns fused grains, not per-leg scores, so structural "
                                   "hits all carry the sentinel score 1.0"})
                           .to_string());
  }
}

// 25. Contradictions: marked on request, or (RECALL CONTRADICTIONS) kept
// alone, scoped by the keys of an inner query's grains when it has one.
CalResult<void> mark_contradictions(const CalExecutor& executor, const RecallStmt& stmt, const CalStoreFacade& facade,
                                    const CalQuery& query, const RecallParams& params, const ScanPlan& plan,
                                    bool full_scan, std::vector<CalGrainResult>& results,
                                    std::vector<std::string>& warnings) {
  if (!stmt.contradictions) {
    // No keys and a false flag: the forks are marked but no grain is filtered out.
    if (params.contradiction_detection) apply_fork_status(results, facade, false, std::nullopt, warnings);
    return {};
  }
  // Absent keys mean no scoping at all, while an empty set means scoped to nothing. The two must
  // not be merged.
  std::optional<ForkKeys> keys;
  if (stmt.contradictions->inner) {
    // The copy keeps the LET values and WITH options for the inner statement. Pipeline and FORMAT
    // are removed because they belong to the outer result.
    CalQuery sub = query;
    sub.statement = **stmt.contradictions->inner;
    sub.pipeline.clear();
    sub.format.reset();
    KELNO_TRY(CalResultPayload inner, executor.execute_statement(sub.statement, facade, sub, warnings));
    if (auto* g = std::get_if<payload::Grains>(&inner)) {
      keys = contradiction_scope_keys(g->grains, params.namespace_name);
    } else {
      warnings.emplace_back("CONTRADICTIONS OF (...) sub-query returned no grains; no keys to scope by");
      // An empty set rather than none, so that an inner query without grains does not turn into an
      // unscoped search over everything.
      keys.emplace();
    }
  }
  apply_fork_status(results, facade, true, keys, warnings);
  if (full_scan) {
    warnings.push_back(CalWarning(CalWarningKind::ContradictionsScanCapped, {std::to_string(plan.window)}).to_string());
  }
  // Cut after the fork filter, so the caller's count applies to contradictions and not to the
  // grains scanned for them.
  if (results.size() > plan.user_limit) results.resize(static_cast<std::size_t>(plan.user_limit));
  return {};
}

}  // namespace

ForkKeys contradiction_scope_keys(const std::vector<CalGrainResult>& grains,
                                  const std::optional<std::string>& namespace_name) {
  // A key is namespace, subject and relation. Grains lacking a textual subject or relation add no
  // key, and a repeated key is stored once.
  ForkKeys keys;
  for (const auto& g : grains) {
    if (!g.fields.is_object()) continue;
    auto s = g.fields.find("subject");
    auto r = g.fields.find("relation");
    if (s == g.fields.end() || r == g.fields.end() || !s->is_string() || !r->is_string()) continue;
    // The grain's own namespace comes first, then the recall's; with neither, the key carries an
    // empty namespace.
    std::string ns;
    auto n = g.fields.find("namespace");
    if (n != g.fields.end() && n->is_string()) ns = n->get<std::string>();
    else if (namespace_name) ns = *namespace_name;
    keys.emplace(std::move(ns), s->get<std::string>(), r->get<std::string>());
  }
  return keys;
}

std::string grain_read_namespace(const core::DeserializedGrain& grain) {
  if (auto ns = grain.get_str("namespace")) return std::string(*ns);
  return std::string(kSharedNamespace);
}

CalResult<CalResultPayload> CalExecutor::execute_recall(const RecallStmt& stmt, const CalStoreFacade& facade,
                                                        const CalQuery& query,
                                                        std::vector<std::string>& warnings) const {
  RecallParams params = kind_and_text(stmt);
  // 3. WHERE pushdown.
  const Condition* where = stmt.where_clause ? &stmt.where_clause->condition : nullptr;
  // Has to run before the consent step, which rewrites the subjects this pushdown may set.
  if (where) {
    KELNO_TRY_VOID(apply_where_clause(*where, params, warnings, query.let_values));
  }
  widen_consent_subjects(stmt, params);
  KELNO_TRY_VOID(apply_time_window(stmt, params));
  ScanPlan plan = result_limit(stmt, scan_window(facade), config_.default_limit);
  // 7. Pipeline survey.
  const PipelineSurvey pipe = survey(query.pipeline);
  // 13 (done early: nothing in between reads them).
  scope_recall(config_, facade, params);
  // Comes before the limit is decided, because a leftover condition is itself a reason to widen
  // the scan.
  KELNO_TRY(const std::optional<Condition> residual, residual_condition(where, stmt, params, facade, warnings));
  widen_or_push_down(stmt, query, pipe, residual.has_value(), plan, params);
  KELNO_TRY_VOID(apply_recall_options(stmt, query, params));

  // 14-17. Recall.
  auto hits = facade.recall(params);
  if (!hits) return std::unexpected(map_store_err(hits.error(), stmt.span));
  // Measured on the raw hits against the count asked for. After the residual filter the list may
  // be short even though the scan was cut off.
  const bool full_scan = hits->size() >= plan.limit;
  std::vector<CalGrainResult> results = hits_to_grain_results(*hits);
  // Without ABOUT the scores do not rank by meaning, so the grains are flagged and min_score
  // leaves them alone. A LIKE text does not change this.
  if (!stmt.about) {
    for (auto& r : results) r.is_deterministic = true;
  }

  // 18. Residual filter: only true keeps a grain.
  if (residual) {
    std::erase_if(results, [&](const CalGrainResult& g) { return grain_condition_truth(g, *residual) != true; });
  }
  // 19. A full widened (or pushed-down) scan is a bounded answer.
  if (full_scan && (plan.reason || plan.pushdown_note)) {
    // Reported even if the filter removed every grain, since matches may lie beyond the window.
    warnings.push_back(CalWarning(CalWarningKind::ScanWindowFull,
                                  {plan.reason ? *plan.reason : *plan.pushdown_note, std::to_string(plan.window)})
                           .to_string());
  }
  sort_and_cut(results, pipe, plan);
  dedup_by_fields(query, results);
  apply_score_options(stmt, params, results, warnings);
  KELNO_TRY_VOID(mark_contradictions(*this, stmt, facade, query, params, plan, full_scan, results, warnings));

  // 26. FORMAT without a pipeline is applied by the caller.
  payload::Grains out;
  // Read before the move empties results. It counts what is left after all filters and cuts, not
  // how many grains matched in the store.
  out.total_available = results.size();
  out.grains = std::move(results);
  return out;
}

}  // namespace kelno::cal
