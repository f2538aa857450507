/*
 * Supplies the defaults for an executor that does not override them: no attempts, no record
 * keeper, and tail queries cut from the virtual full lists, so overriding a full list also changes
 * its tail.
 */
#include "run/executor/host_tool_executor.hpp"

namespace kelno::run::executor {

HostToolExecutor::~HostToolExecutor() = default;

std::vector<broker::EgressAttempt> HostToolExecutor::attempts() const { return {}; }

broker::RecordTail<broker::EgressRefusal> HostToolExecutor::refusals_from(std::size_t from) const {
  return broker::tail_of(refusals(), from);
}

broker::RecordTail<broker::EgressCall> HostToolExecutor::calls_from(std::size_t from) const {
  return broker::tail_of(calls(), from);
}

broker::RecordTail<broker::BlobRead> HostToolExecutor::blob_reads_from(std::size_t from) const {
  return broker::tail_of(blob_reads(), from);
}

broker::RecordTail<broker::EgressAttempt> HostToolExecutor::attempts_from(std::size_t from) const {
  return broker::tail_of(attempts(), from);
}

std::shared_ptr<const broker::RecordKeeper> HostToolExecutor::bind_record_keeper(
    std::shared_ptr<const broker::RecordKeeper>) const {
  // The keeper passed in is dropped unused, and null tells the caller that there was none to
  // replace.
  return nullptr;
}

}  // namespace kelno::run::executor
