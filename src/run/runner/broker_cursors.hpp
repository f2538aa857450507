#pragma once
// How much of the executor's broker history has been journaled. Shared by
// every drive of one runner, so that a subgraph child and its parent never
// journal the same call twice.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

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
  // The first drive of the runner skips what the executor recorded before
  // it; nested drives keep the cursors as they are.
  void begin_drive(const executor::HostToolExecutor& executor);
  // Writes the refusals, calls and blob reads not journaled yet, at `at`.
  run_core::RunResult<void> journal(const cal::KelnoFacade& facade, const executor::HostToolExecutor& executor,
                                    std::string_view run_id, std::uint64_t at, std::string_view principal,
                                    const std::optional<std::string>& harness_ns);

 private:
  std::mutex mutex_;
  bool begun_ = false;
  std::size_t calls_ = 0;
  std::size_t blob_reads_ = 0;
  std::set<std::tuple<std::string, std::string, std::string>> refusals_;
};

}  // namespace kelno::run::runner
