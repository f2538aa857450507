#pragma once
// The read statements that are one facade call each. A failure becomes an
// `unsupported` payload titled after the statement, except that RELATED,
// ENTITY AT and DERIVED FROM report an authorization failure as CAL-E121.
#include <string_view>

#include "cal/exec/facade.hpp"
#include "cal/exec/result.hpp"
#include "cal/exec/statement_args.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {

inline constexpr std::uint64_t kRunTraceMaxLimit = 1024;
// RUNS TOUCHING follows provenance this many steps unless DEPTH says
// otherwise, and never more than the cap.
inline constexpr std::uint64_t kRunsTouchingDefaultDepth = 4;
inline constexpr std::uint64_t kRunsTouchingMaxDepth = 8;

CalResult<CalResultPayload> execute_report_subject(const ReportSubjectArgs& args, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_entity_at(const EntityAtArgs& args, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_run_trace(const RunTraceArgs& args, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_runs_touching(std::string_view hash, std::optional<std::uint64_t> depth,
                                                  const std::optional<Span>& span, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_derived_from(std::string_view hash, const std::optional<Span>& span,
                                                 const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_related(const RelatedArgs& args, const CalStoreFacade& facade);
CalResult<CalResultPayload> execute_novelty(const NoveltyArgs& args, const CalStoreFacade& facade);

}  // namespace kelno::cal
