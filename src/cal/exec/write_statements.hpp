#pragma once
// The statements that change memory: each turns its operands into a fields
// object or a few arguments, makes one facade call and reports the outcome.
// Facade failures become `unsupported` payloads, except FORGET by hash or
// user and PURGE (mapped CAL errors) and ACCUMULATE's contention errors.
#include <string>
#include <vector>

#include "cal/exec/config.hpp"
#include "cal/exec/facade.hpp"
#include "cal/exec/result.hpp"
#include "cal/exec/statement_args.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {

// Stamps the namespace of an ADD: the configured one wins, then one the
// statement set, then the facade's default.
void inject_write_namespace(core::Json& fields, const CalStoreFacade& facade, const CalExecutorConfig& config);

AddOptions build_add_options(const std::vector<AddWithOption>& options, std::vector<std::string>& warnings);

CalResult<CalResultPayload> execute_add(const AddArgs& args, const CalStoreFacade& facade,
                                        const CalExecutorConfig& config, std::vector<std::string>& warnings);
CalResult<CalResultPayload> execute_add_workflow(const AddWorkflowArgs& args, const CalStoreFacade& facade,
                                                 const CalExecutorConfig& config,
                                                 std::vector<std::string>& warnings);
CalResult<CalResultPayload> execute_supersede(const SupersedeArgs& args, const CalStoreFacade& facade,
                                              const CalExecutorConfig& config);
CalResult<CalResultPayload> execute_supersede_workflow(const SupersedeWorkflowArgs& args,
                                                       const CalStoreFacade& facade,
                                                       const CalExecutorConfig& config);
CalResult<CalResultPayload> execute_accumulate(const AccumulateArgs& args, const CalStoreFacade& facade,
                                               const CalExecutorConfig& config);
CalResult<CalResultPayload> execute_merge(const MergeArgs& args, const CalStoreFacade& facade,
                                          const CalExecutorConfig& config);
CalResult<CalResultPayload> execute_remember(const RememberArgs& args, const CalStoreFacade& facade,
                                             const CalExecutorConfig& config);
CalResult<CalResultPayload> execute_forget(const ForgetArgs& args, const CalStoreFacade& facade,
                                           const CalExecutorConfig& config);
CalResult<CalResultPayload> execute_purge(const PurgeArgs& args, const CalStoreFacade& facade,
                                          const CalExecutorConfig& config);

}  // namespace kelno::cal
