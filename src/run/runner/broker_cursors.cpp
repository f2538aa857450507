/*
 * Copies the executor's broker history into run journals, keeping one cursor per record list as
 * the position of the next record to write. A pass fetches the records past each cursor, writes
 * them one by one and advances. Attempts also enter their exchange in a shared map, which sends
 * the later refusal or call to the same journal. For example, if run A journaled the attempt of
 * exchange x and run B makes the next pass, the ending of x goes to A, while an ending with no
 * exchange goes to B.
 */
#include "run/runner/broker_cursors.hpp"

#include <limits>

#include "cal/facade/kelno_facade.hpp"
#include "run/err_run.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/journal/harness_records.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {
namespace {

// Asks for no records, only the lists' lengths.
constexpr std::size_t kPastAnyEnd = std::numeric_limits<std::size_t>::max();

// Writes the tail fetched from `cursor` with `write(store, record,
// position)`, one store-mutex hold per record, then tells `written` of the
// record, and moves the cursor past each record written.
template <class Record, class Write, class Written>
run_core::RunResult<void> journal_tail(const cal::KelnoFacade& facade, const broker::RecordTail<Record>& tail,
                                       std::size_t& cursor, Write write, Written written) {
  // A shorter list than before (another executor's) writes nothing.
  if (tail.total < cursor) {
    // With the cursor at 5 and a list of 2, the cursor drops to 2 and later records are picked up
    // from there.
    cursor = tail.total;
    return {};
  }
  for (const Record& record : tail.records) {
    // The position is also the index handed to the writer: from cursor 3, two records are written
    // as 3 and 4 and the cursor ends at 5.
    const std::size_t position = cursor;
    auto stored = facade.with_store([&](store::Kelno& s) { return write(s, record, position); });
    // The cursor has not moved for the failed record, so the next pass starts with it again and
    // does not repeat those before it.
    if (!stored) return std::unexpected(err_run(stored.error()));
    written(record);
    cursor = position + 1;
  }
  return {};
}

}  // namespace

void BrokerCursors::begin_drive(const executor::HostToolExecutor& executor) {
  std::lock_guard lock(mutex_);
  if (begun_) return;
  begun_ = true;
  attempts_ = executor.attempts_from(kPastAnyEnd).total;
  calls_ = executor.calls_from(kPastAnyEnd).total;
  blob_reads_ = executor.blob_reads_from(kPastAnyEnd).total;
}

run_core::RunResult<void> BrokerCursors::journal(const cal::KelnoFacade& facade,
                                                 const executor::HostToolExecutor& executor, std::string_view run_id,
                                                 std::uint64_t at, std::string_view principal,
                                                 const std::optional<std::string>& harness_ns) {
  const auto time = static_cast<std::int64_t>(at);
  // Held across all four lists, store writes included, so two drives cannot fetch the same tail.
  // The mutex is not recursive: a store write that called back into this object would deadlock.
  std::lock_guard lock(mutex_);
  // An ending goes to its attempt's journal, else to the asking drive's.
  auto journal_of = [&](const std::optional<std::string>& exchange) {
    auto open = exchange ? open_exchanges_.find(*exchange) : open_exchanges_.end();
    return open != open_exchanges_.end() ? open->second : Journal{std::string(run_id), harness_ns};
  };
  auto opened = [&](const broker::EgressAttempt& attempt) {
    // If an exchange is already open, the latest attempt's journal takes its place.
    open_exchanges_.insert_or_assign(attempt.exchange, Journal{std::string(run_id), harness_ns});
  };
  auto ended = [&](const auto& ending) {
    // Runs only after the ending is stored, so an ending whose write failed still finds its
    // attempt's journal on the next pass.
    if (ending.exchange) open_exchanges_.erase(*ending.exchange);
  };
  // Attempts must come before refusals and calls: an exchange that began and ended since the last
  // pass has to be in the map when its ending is looked up.
  KELNO_TRY_VOID(journal_tail(
      facade, executor.attempts_from(attempts_), attempts_,
      [&](store::Kelno& s, const broker::EgressAttempt& attempt, std::size_t i) {
        return journal::write_egress_attempt(s, run_id, attempt, i, time, principal, harness_ns);
      },
      opened));
  KELNO_TRY_VOID(journal_tail(
      facade, executor.refusals_from(refusals_), refusals_,
      [&](store::Kelno& s, const broker::EgressRefusal& refusal, std::size_t i) {
        const Journal target = journal_of(refusal.exchange);
        return journal::write_egress_refusal(s, target.run_id, refusal, i, time, principal, target.harness_ns);
      },
      ended));
  KELNO_TRY_VOID(journal_tail(
      facade, executor.calls_from(calls_), calls_,
      [&](store::Kelno& s, const broker::EgressCall& call, std::size_t i) {
        const Journal target = journal_of(call.exchange);
        return journal::write_egress_call(s, target.run_id, call, i, time, principal, target.harness_ns);
      },
      ended));
  // Blob reads go to the asking drive's journal and leave the open exchanges untouched.
  KELNO_TRY_VOID(journal_tail(
      facade, executor.blob_reads_from(blob_reads_), blob_reads_,
      [&](store::Kelno& s, const broker::BlobRead& read, std::size_t i) {
        return journal::write_blob_read(s, run_id, read, i, time, principal, harness_ns);
      },
      [](const broker::BlobRead&) {}));
  return {};
}

}  // namespace kelno::run::runner
