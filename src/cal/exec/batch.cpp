// BATCH runs its entries in order, each as a query of its own (pipeline,
// WITH, FORMAT and user variables), against one facade. A refused or failing
// statement becomes that entry's "unsupported" result and the batch goes on;
// only a failure of an entry's pipeline or FORMAT ends the batch. Nothing is
// rolled back: entries that wrote keep their writes.
#include "cal/exec/executor.hpp"
#include "cal/exec/read_statements.hpp"
#include "cal/payload/format.hpp"
#include "cal/payload/pipeline.hpp"

namespace kelno::cal {
namespace {

CalResult<CalResultPayload> run_entry(const CalExecutor& executor, const BatchEntry& entry,
                                      const CalStoreFacade& facade, std::vector<std::string>& warnings) {
  const CalQuery query{*entry.statement, entry.pipeline, entry.with_options, entry.format, {}, entry.user_vars,
                       {}, {}, 1};
  auto ran = executor.execute_statement(query.statement, facade, query, warnings);
  CalResultPayload payload = ran ? std::move(*ran)
                                 : unsupported(statement_type_name(query.statement.kind()), ran.error().to_string());
  std::optional<std::vector<std::string>> group_fields;
  if (!entry.pipeline.empty()) {
    shaping::PipelineOutcome shaped =
        shaping::apply_pipeline(std::move(payload), entry.pipeline, warnings, executor.config().max_limit);
    payload = std::move(shaped.payload);
    group_fields = std::move(shaped.group_fields);
  }
  shaping::FormatContext context;
  context.user_vars.insert(entry.user_vars.begin(), entry.user_vars.end());
  context.facade = &facade;
  if (auto level = disclosure_of(entry.with_options)) context.disclosure = static_cast<std::uint8_t>(*level);
  return shaping::apply_format_clause(std::move(payload), entry.format, group_fields, std::nullopt, context,
                                      warnings);
}

}  // namespace

CalResult<CalResultPayload> execute_batch(const CalExecutor& executor, const BatchStmt& stmt,
                                          const CalStoreFacade& facade, std::vector<std::string>& warnings) {
  payload::Batch out;
  for (std::size_t i = 0; i < stmt.statements.size(); ++i) {
    KELNO_TRY(CalResultPayload payload, run_entry(executor, stmt.statements[i], facade, warnings));
    out.results.emplace(std::to_string(i), Box<shaping::CalResultPayloadBox>(shaping::CalResultPayloadBox{std::move(payload)}));
  }
  return out;
}

}  // namespace kelno::cal
