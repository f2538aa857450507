#pragma once
// Broker records made durable as the broker makes them. For the length of a
// drive the runner's executor holds a keeper that journals every record not
// journaled yet, through the runner's broker cursors, at the runner's clock:
// an attempt before its request leaves, a call or refusal before its answer
// reaches the tool. Checkpoints still journal whatever a keeper did not.
#include <memory>
#include <optional>
#include <string>

#include "run/broker/records.hpp"

namespace kelno::run::runner {

class Runner;

// Binds a keeper to the runner's executor and, when it ends, puts back the
// keeper it replaced (a nested drive's ends before its parent's). While a
// subgraph child drives, its keeper journals its parent's tools' records
// too; their exchanges still end where they began (broker_cursors.hpp).
class KeptBrokerRecords {
 public:
  KeptBrokerRecords(const Runner& runner, std::string run_id, std::optional<std::string> harness_ns);
  ~KeptBrokerRecords();
  KeptBrokerRecords(const KeptBrokerRecords&) = delete;
  KeptBrokerRecords& operator=(const KeptBrokerRecords&) = delete;

 private:
  const Runner& runner_;
  std::shared_ptr<const broker::RecordKeeper> replaced_;
};

}  // namespace kelno::run::runner
