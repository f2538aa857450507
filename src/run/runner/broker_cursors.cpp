#include "run/runner/broker_cursors.hpp"

#include "cal/facade/kelno_facade.hpp"
#include "run/err_run.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/journal/harness_records.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {

void BrokerCursors::begin_drive(const executor::HostToolExecutor& executor) {
  std::lock_guard lock(mutex_);
  if (begun_) return;
  begun_ = true;
  calls_ = executor.calls().size();
  blob_reads_ = executor.blob_reads().size();
}

run_core::RunResult<void> BrokerCursors::journal(const cal::KelnoFacade& facade,
                                                 const executor::HostToolExecutor& executor, std::string_view run_id,
                                                 std::uint64_t at, std::string_view principal,
                                                 const std::optional<std::string>& harness_ns) {
  std::lock_guard lock(mutex_);
  for (const broker::EgressRefusal& refusal : executor.refusals()) {
    if (!refusals_.emplace(refusal.caller, refusal.destination, refusal.reason).second) continue;
    auto written = facade.with_store([&](store::Kelno& s) {
      return journal::write_egress_refusal(s, run_id, refusal, static_cast<std::int64_t>(at), principal, harness_ns);
    });
    if (!written) return std::unexpected(err_run(written.error()));
  }
  const auto calls = executor.calls();
  for (std::size_t i = calls_; i < calls.size(); ++i) {
    auto written = facade.with_store([&](store::Kelno& s) {
      return journal::write_egress_call(s, run_id, calls[i], i, static_cast<std::int64_t>(at), principal, harness_ns);
    });
    if (!written) return std::unexpected(err_run(written.error()));
  }
  calls_ = calls.size();
  const auto reads = executor.blob_reads();
  for (std::size_t i = blob_reads_; i < reads.size(); ++i) {
    auto written = facade.with_store([&](store::Kelno& s) {
      return journal::write_blob_read(s, run_id, reads[i], i, static_cast<std::int64_t>(at), principal, harness_ns);
    });
    if (!written) return std::unexpected(err_run(written.error()));
  }
  blob_reads_ = reads.size();
  return {};
}

}  // namespace kelno::run::runner
