// RUN "name"(...): a saved query looked up by name, its parameters bound,
// the bound text parsed and checked as a reading statement, the running
// query's WITH options, FORMAT, pipeline and user variables merged in, then
// run, and the run recorded.
//
// Binding works on tokens, never on raw text: only `$name` tokens of the
// stored body are replaced, each by the CAL literal of its value, so a
// `$name` inside a quoted text stays as written and a value can only ever
// become one literal (its quotes and backslashes escaped). The bound text
// is parsed and re-checked as read-only on every run, so a stored row that
// was changed behind the registry's back cannot write either.
#include <map>

#include "cal/classify.hpp"
#include "cal/exec/executor.hpp"
#include "cal/exec/let_scope.hpp"
#include "cal/exec/run_query.hpp"
#include "cal/exec/where_eval.hpp"
#include "cal/lexer.hpp"
#include "cal/payload/pipeline.hpp"

namespace kelno::cal {
namespace {

bool declared_name(const std::vector<QueryParam>& declared, const std::string& name) {
  for (const auto& p : declared) {
    if (p.name == name) return true;
  }
  return false;
}

void merge_with_options(std::vector<WithOption>& into, const std::vector<WithOption>& running) {
  for (const auto& option : running) {
    auto same = std::find_if(into.begin(), into.end(),
                             [&](const WithOption& o) { return o.index() == option.index(); });
    if (same != into.end()) *same = option;
    else into.push_back(option);
  }
}

}  // namespace

CalResult<std::string> bind_query_body(std::string_view query_name, std::string_view body,
                                       const std::vector<QueryParam>& declared, const QueryBindings& supplied,
                                       const std::optional<Span>& span, std::vector<std::string>& warnings) {
  std::map<std::string, std::string> literals;
  for (const auto& p : declared) {
    if (p.default_value) literals[p.name] = value_to_cal_literal(*p.default_value);
  }
  for (const auto& [name, value] : supplied) literals[name] = value_to_cal_literal(value);
  for (const auto& p : declared) {
    if (!p.default_value && !literals.contains(p.name)) {
      return std::unexpected(
          CalError(CalErrorKind::MissingRequiredParam, {p.name, std::string(query_name)}, span));
    }
  }
  for (const auto& [name, value] : supplied) {
    if (!declared_name(declared, name)) {
      warnings.push_back("CAL-W006: Parameter \"$" + name + "\" supplied but not used in query \"" +
                         std::string(query_name) + "\"");
    }
  }
  auto lexed = Lexer::tokenize_source(body);
  if (!lexed) {
    return std::unexpected(CalError(CalErrorKind::InvalidQueryBody, {lexed.error().to_string()}, span));
  }
  const std::string_view source = lexed->source;
  std::string out;
  out.reserve(source.size());
  std::size_t copied = 0;
  for (const SpannedToken& t : lexed->tokens) {
    if (!t.token.is(TokenKind::Parameter)) continue;
    auto it = literals.find(t.token.text());
    if (it == literals.end()) continue;
    out.append(source.substr(copied, t.span.start - copied));
    out += it->second;
    copied = t.span.end;
  }
  out.append(source.substr(copied));
  return out;
}

CalResult<CalExecutor::Staged> CalExecutor::run_query_staged(const RunQueryStmt& stmt, const CalStoreFacade& facade,
                                                             const CalQuery& running, bool staged,
                                                             std::vector<std::string>& warnings) const {
  const auto entry = facade.get_query(stmt.name);
  if (!entry) return std::unexpected(CalError(CalErrorKind::SavedQueryNotFound, {stmt.name}, stmt.span));
  KELNO_TRY(std::string bound, bind_query_body(stmt.name, entry->body, entry->params, stmt.bindings, stmt.span,
                                               warnings));
  auto parsed = parse_cached(bound);
  if (!parsed) {
    return std::unexpected(CalError(CalErrorKind::InvalidQueryBody, {parsed.error().to_string()}, stmt.span));
  }
  KELNO_TRY_VOID(check_read_only_statement(parsed->statement, stmt.span.value_or(kDefaultSpan)));

  CalQuery merged = std::move(*parsed);
  merge_with_options(merged.with_options, running.with_options);
  if (running.format) merged.format = running.format;
  const std::vector<PipelineStage> own = merged.pipeline;
  if (const auto* recall = std::get_if<RecallStmt>(&merged.statement.node)) {
    KELNO_TRY_VOID(shaping::validate_pipeline_fields(own, recall->grain_type));
  }
  merged.pipeline.insert(merged.pipeline.end(), running.pipeline.begin(), running.pipeline.end());
  for (const auto& [name, value] : running.user_vars) merged.user_vars.try_emplace(name, value);
  if (!merged.let_bindings.empty()) {
    KELNO_TRY(merged.let_values, evaluate_let_bindings(*this, facade, merged, warnings));
  }

  KELNO_TRY(CalResultPayload payload, execute_statement(merged.statement, facade, merged, warnings));
  shaping::PipelineOutcome shaped =
      shaping::apply_pipeline(std::move(payload), staged ? merged.pipeline : own, warnings, config_.max_limit);
  (void)facade.update_query_last_run(stmt.name);
  Staged out{std::move(shaped.payload), std::move(shaped.group_fields), std::nullopt};
  if (staged) out.effective = std::move(merged);
  return out;
}

CalResult<CalExecResult> CalExecutor::execute_query_body(std::string_view body, const std::vector<QueryParam>& declared,
                                                         const QueryBindings& supplied, std::string_view query_name,
                                                         const CalStoreFacade& facade) const {
  std::vector<std::string> binding_warnings;
  KELNO_TRY(std::string bound, bind_query_body(query_name, body, declared, supplied, std::nullopt, binding_warnings));
  auto parsed = parse_cached(bound);
  if (!parsed) return std::unexpected(CalError(CalErrorKind::InvalidQueryBody, {parsed.error().to_string()}));
  KELNO_TRY_VOID(check_read_only_statement(parsed->statement, std::nullopt));
  KELNO_TRY(CalExecResult result, execute(bound, facade));
  binding_warnings.insert(binding_warnings.end(), std::make_move_iterator(result.warnings.begin()),
                          std::make_move_iterator(result.warnings.end()));
  result.warnings = std::move(binding_warnings);
  return result;
}

}  // namespace kelno::cal
