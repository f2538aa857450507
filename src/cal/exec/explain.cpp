// EXPLAIN: how a statement would run (its route through the store, the
// indexes it touches, a rough cost class, the filters and the pipeline),
// worked out from the parsed statement and the executor's settings alone.
#include "cal/exec/executor.hpp"
#include "cal/exec/read_statements.hpp"
#include "cal/payload/pipeline.hpp"
#include "core/json/float_format.hpp"

namespace kelno::cal {
namespace {

// No value stands for "all kinds", which has no core type to cast to.
std::optional<std::string> explained_kind_name(GrainTypePlural t) {
  if (t == GrainTypePlural::All) return std::nullopt;
  return std::string(core::as_str(static_cast<core::GrainType>(static_cast<std::uint8_t>(t))));
}

// One key field anywhere among the collected names is enough: a condition on subject and some
// other field counts, one on the other field alone does not.
bool mentions_key_field(const Condition& c) {
  std::vector<std::string> names;
  collect_filter_names(c, names);
  for (const auto& n : names) {
    if (n == "subject" || n == "object" || n == "relation") return true;
  }
  return false;
}

void add_filter_names(const std::optional<WhereClause>& w, std::vector<std::string>& filters) {
  if (w) collect_filter_names(w->condition, filters);
}

// ABOUT or LIKE brings in the text index, and a WHERE on a key field brings in the hexastore.
// ABOUT with a subject filter lists both and is routed "hybrid_rrf"; ABOUT alone is "bm25"; a
// subject filter alone is "structural", still with the hexastore listed.
void plan_recall(const RecallStmt& r, shaping::CalQueryPlan& plan) {
  const bool text = r.about || r.like;
  if (text) plan.index_usage.emplace_back("bm25_fts");
  if (r.where_clause && mentions_key_field(r.where_clause->condition)) plan.index_usage.emplace_back("hexastore");
  // Looking at the last entry suffices because the hexastore is added after the text index; keep
  // that order if another index is added.
  const bool hexastore = !plan.index_usage.empty() && plan.index_usage.back() == "hexastore";
  plan.query_routing = text ? (hexastore ? "hybrid_rrf" : "bm25") : "structural";
  add_filter_names(r.where_clause, plan.filters);
  // However many time bounds are given, the filter is listed once.
  if (r.since || r.until || r.between) plan.filters.emplace_back("temporal");
  plan.grain_type = explained_kind_name(r.grain_type);
}

// The entries are summed up, not planned one by one. Of three entries with two carrying FORMAT,
// the plan says "3 statements" and lists "per_entry_format" once.
void plan_batch(const BatchStmt& b, shaping::CalQueryPlan& plan) {
  plan.query_routing = "parallel_batch";
  plan.filters.push_back("parallel_execution: " + std::to_string(b.statements.size()) + " statements");
  if (b.labeled) plan.filters.emplace_back("labeled_results");
  bool format = false;
  bool pipeline = false;
  for (const auto& e : b.statements) {
    format = format || e.format.has_value();
    pipeline = pipeline || !e.pipeline.empty();
  }
  if (format) plan.filters.emplace_back("per_entry_format");
  if (pipeline) plan.filters.emplace_back("per_entry_pipeline");
}

// Fills in the route, indexes, filters and grain type, and leaves the settings, cost and pipeline
// to execute_explain. The parts a branch does not touch stay as they were, so the plan should
// arrive fresh.
void plan_statement(const CalStatement& statement, shaping::CalQueryPlan& plan) {
  // Remains the route of kinds that reach the empty generic branch at the end of the visitor. A
  // new statement kind therefore compiles without a branch of its own and is explained as
  // "unknown".
  plan.query_routing = "unknown";
  std::visit(
      overloaded{
          [&](const RecallStmt& r) { plan_recall(r, plan); },
          [&](const ExistsStmt& e) {
            plan.query_routing = "structural";
            plan.index_usage = {"hexastore"};
            add_filter_names(e.where_clause, plan.filters);
            plan.grain_type = explained_kind_name(e.grain_type);
          },
          [&](const AssembleStmt& a) {
            // An ASSEMBLE without a source list counts as one source, so its route reads
            // "multi_source_assemble(1_sources)".
            const std::size_t n = a.sources ? a.sources->size() : 1;
            plan.query_routing = "multi_source_assemble(" + std::to_string(n) + "_sources)";
            plan.index_usage = {"bm25_fts", "hexastore"};
            plan.filters.push_back("sources: " + std::to_string(n));
            if (a.budget) plan.filters.emplace_back("budget_allocation");
            for (std::size_t i = 0; i < a.assemble_with.size(); ++i) plan.filters.emplace_back("dedup");
          },
          [&](const HistoryStmt& h) {
            // A diff target changes the route and adds a filter, but the same two indexes are
            // listed either way.
            plan.query_routing = h.diff_target ? "diff_comparison" : "entity_latest";
            plan.index_usage = {"entity_latest", "supersession_chain"};
            plan.filters.emplace_back("hash");
            if (h.diff_target) plan.filters.emplace_back("diff_target");
            if (h.where_clause) plan.filters.emplace_back("where_clause");
          },
          [&](const DescribeStmt&) { plan.query_routing = "introspection"; },
          [&](const BatchStmt& b) { plan_batch(b, plan); },
          [&](const CoalesceStmt& c) {
            plan.query_routing = "coalesce_fallback";
            plan.index_usage = {"bm25_fts", "hexastore"};
            // An empty branch list is reported as one branch, so the chain never shows zero.
            plan.filters.push_back("fallback_chain: " + std::to_string(std::max<std::size_t>(c.branches.size(), 1)) +
                                   " branches");
            if (c.else_branch) plan.filters.emplace_back("else_fallback");
            plan.grain_type = explained_kind_name(c.grain_type);
          },
          [&](const ForgetStmt& f) {
            plan.query_routing = "destructive_forget";
            plan.index_usage = {"blobs_partition"};
            // Unlike the outer visitor, this one has no catch-all, so a new target kind must get a
            // branch here before the code compiles. User and scope targets list the key store
            // besides the blobs partition; a hash target lists the partition alone.
            std::visit(overloaded{
                           [&](const ForgetHashTarget& t) { plan.filters.push_back("hash: " + t.hash); },
                           [&](const ForgetUserTarget& t) {
                             plan.index_usage.emplace_back("key_store");
                             plan.filters.push_back("user: " + t.user_id);
                           },
                           [&](const ForgetScopeTarget& t) {
                             plan.index_usage.emplace_back("key_store");
                             plan.filters.push_back("scope: " + t.scope);
                           },
                       },
                       f.target);
          },
          [&](const PurgeStmt& p) {
            plan.query_routing = "destructive_purge_stale";
            plan.index_usage = {"blobs_partition", "decay_engine"};
            // Each clause adds a filter only if it was written; a bare PURGE lists none of these
            // three.
            if (p.min_age_days) plan.filters.push_back("min_age_days: " + core::format_float_plain(*p.min_age_days));
            if (p.namespace_name) plan.filters.push_back("namespace: " + *p.namespace_name);
            if (p.limit) plan.filters.push_back("batch_limit: " + std::to_string(*p.limit));
          },
          [&](const DefineTemplateStmt& d) {
            plan.query_routing = "template_registry_write";
            plan.index_usage = {"meta_partition"};
            plan.filters.push_back("template_name: " + d.name);
          },
          [&](const DropTemplateStmt& d) {
            plan.query_routing = "template_registry_delete";
            plan.index_usage = {"meta_partition"};
            plan.filters.push_back("template_name: " + d.name);
          },
          [&](const DefineQueryStmt& d) {
            plan.query_routing = "query_registry_write";
            plan.index_usage = {"meta_partition"};
            plan.filters.push_back("query_name: " + d.name);
          },
          [&](const DropQueryStmt& d) {
            plan.query_routing = "query_registry_delete";
            plan.index_usage = {"meta_partition"};
            plan.filters.push_back("query_name: " + d.name);
          },
          [&](const RunQueryStmt& d) {
            plan.query_routing = "saved_query_execute";
            plan.index_usage = {"meta_partition"};
            plan.filters.push_back("query_name: " + d.name);
          },
          [](const auto&) {},
      },
      statement.node);
}

}  // namespace

// Describes the statement without running it, so there is no store error to pass on and the plan
// is returned as a plain value. The statement's own filters come first, then those that the
// executor's settings or the session add.
payload::Explain execute_explain(const CalExecutor& executor, const CalStatement& statement,
                                 const CalStoreFacade& facade, const std::vector<PipelineStage>& pipeline) {
  shaping::CalQueryPlan plan;
  plan.statement_type = statement_type_name(statement.kind());
  plan_statement(statement, plan);
  const auto& config = executor.config();
  // True only when no namespace is configured, as a configured one takes precedence. The filter
  // and the cost note below share this flag, so both name the same origin.
  const bool session_ns = !config.namespace_name && facade.default_namespace().has_value();
  if (config.namespace_name) plan.filters.emplace_back("namespace_override (capability token)");
  else if (session_ns) plan.filters.emplace_back("namespace_scope (session)");
  // The configured user likewise hides the active one, so at most one of the two user filters
  // appears.
  if (config.user_id) plan.filters.emplace_back("user_id_override (capability token)");
  else if (facade.active_user()) plan.filters.emplace_back("user_id_scope (session)");
  if (!config.tier1_enabled) plan.filters.emplace_back("tier1_disabled (read-only mode)");
  // The cost class follows from the number of listed indexes alone, with no look at data sizes, so
  // this must come after plan_statement has filled the list. A RECALL by ABOUT lists one index and
  // is an "index lookup"; with a subject filter added it lists two and becomes the hybrid class.
  const std::size_t indexes = plan.index_usage.size();
  std::string cost = indexes == 0   ? "O(n) full scan"
                     : indexes == 1 ? "O(log n) index lookup"
                                    : "O(log n) hybrid with RRF fusion";
  cost += config.namespace_name ? " (namespace: from capability token)"
          : session_ns          ? " (namespace: from session)"
                                : " (namespace: not set)";
  plan.estimated_cost = std::move(cost);
  // The statement itself is the first step and its stages follow in written order: a RECALL with
  // two stages gives three entries, beginning with "execute_recall".
  plan.pipeline.push_back("execute_" + plan.statement_type);
  for (const auto& stage : pipeline) plan.pipeline.push_back(shaping::pipeline_stage_name(stage));
  return payload::Explain{std::move(plan)};
}

}  // namespace kelno::cal
