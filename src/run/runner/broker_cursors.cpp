#include "run/runner/broker_cursors.hpp"

#include "cal/facade/kelno_facade.hpp"
#include "run/err_run.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/journal/harness_records.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {
namespace {

// Writes list[from..] with `write(store, record, position)`, one store-mutex
// hold per record, and moves the cursor past each record written.
template <class Record, class Write>
run_core::RunResult<void> journal_from(const cal::KelnoFacade& facade, const std::vector<Record>& list,
                                       std::size_t& cursor, Write write) {
  for (std::size_t i = cursor; i < list.size(); ++i) {
    auto written = facade.with_store([&](store::Kelno& s) { return write(s, list[i], i); });
    if (!written) return std::unexpected(err_run(written.error()));
    cursor = i + 1;
  }
  // A shorter list than before (another executor's) writes nothing.
  if (list.size() < cursor) cursor = list.size();
  return {};
}

}  // namespace

void BrokerCursors::begin_drive(const executor::HostToolExecutor& executor) {
  std::lock_guard lock(mutex_);
  if (begun_) return;
  begun_ = true;
  attempts_ = executor.attempts().size();
  calls_ = executor.calls().size();
  blob_reads_ = executor.blob_reads().size();
}

run_core::RunResult<void> BrokerCursors::journal(const cal::KelnoFacade& facade,
                                                 const executor::HostToolExecutor& executor, std::string_view run_id,
                                                 std::uint64_t at, std::string_view principal,
                                                 const std::optional<std::string>& harness_ns) {
  const auto time = static_cast<std::int64_t>(at);
  std::lock_guard lock(mutex_);
  KELNO_TRY_VOID(journal_from(facade, executor.attempts(), attempts_,
                              [&](store::Kelno& s, const broker::EgressAttempt& attempt, std::size_t i) {
                                return journal::write_egress_attempt(s, run_id, attempt, i, time, principal,
                                                                     harness_ns);
                              }));
  KELNO_TRY_VOID(journal_from(facade, executor.refusals(), refusals_,
                              [&](store::Kelno& s, const broker::EgressRefusal& refusal, std::size_t i) {
                                return journal::write_egress_refusal(s, run_id, refusal, i, time, principal,
                                                                     harness_ns);
                              }));
  KELNO_TRY_VOID(journal_from(facade, executor.calls(), calls_,
                              [&](store::Kelno& s, const broker::EgressCall& call, std::size_t i) {
                                return journal::write_egress_call(s, run_id, call, i, time, principal, harness_ns);
                              }));
  KELNO_TRY_VOID(journal_from(facade, executor.blob_reads(), blob_reads_,
                              [&](store::Kelno& s, const broker::BlobRead& read, std::size_t i) {
                                return journal::write_blob_read(s, run_id, read, i, time, principal, harness_ns);
                              }));
  return {};
}

}  // namespace kelno::run::runner
