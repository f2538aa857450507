#pragma once
// How much of the executor's broker history has been journaled. Shared by
// every drive of one runner, so that a subgraph child and its parent never
// journal the same record twice. Written at every checkpoint, and by the
// broker itself through a DriveRecordKeeper as each record is made.
//
// The broker cannot tell which run's tool made an exchange (its tokens name
// tools, and a child drives while its parent's tools may still be in
// flight), so a record goes to the journal of the drive that journals it
// first. An exchange's ending goes where its attempt went: a journal never
// holds an attempt whose ending another journal has, which a later drive of
// that run would take for one cut short by a stopped driver.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "run_core/run_error.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::executor {
class HostToolExecutor;
}

namespace kelno::run::runner {

class BrokerCursors {
 public:
  // The first drive of the runner skips the attempts, calls and blob reads
  // the executor recorded before it (refusals have no such start); nested
  // drives keep the cursors as they are.
  void begin_drive(const executor::HostToolExecutor& executor);
  // Writes the attempts, refusals, calls and blob reads not journaled yet,
  // in that order, at `at`. Each record is written once, whichever thread
  // asks first; only the records past the cursors are fetched.
  run_core::RunResult<void> journal(const cal::KelnoFacade& facade, const executor::HostToolExecutor& executor,
                                    std::string_view run_id, std::uint64_t at, std::string_view principal,
                                    const std::optional<std::string>& harness_ns);

 private:
  // The journal an attempt went to.
  struct Journal {
    std::string run_id;
    std::optional<std::string> harness_ns;
  };

  std::mutex mutex_;
  bool begun_ = false;
  std::size_t attempts_ = 0;
  std::size_t refusals_ = 0;
  std::size_t calls_ = 0;
  std::size_t blob_reads_ = 0;
  // Attempts journaled whose ending is not yet, by exchange.
  std::map<std::string, Journal, std::less<>> open_exchanges_;
};

}  // namespace kelno::run::runner
