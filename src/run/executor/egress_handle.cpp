/*
 * Builds the broker's tail queries on its full-list queries, and turns a tool's token into the two
 * environment variables its process is started with.
 */
#include "run/executor/egress_handle.hpp"

namespace kelno::run::executor {

broker::RecordTail<broker::EgressRefusal> EgressBroker::refusals_from(std::size_t from) const {
  return broker::tail_of(refusals(), from);
}

broker::RecordTail<broker::EgressCall> EgressBroker::calls_from(std::size_t from) const {
  return broker::tail_of(calls(), from);
}

broker::RecordTail<broker::BlobRead> EgressBroker::blob_reads_from(std::size_t from) const {
  return broker::tail_of(blob_reads(), from);
}

broker::RecordTail<broker::EgressAttempt> EgressBroker::attempts_from(std::size_t from) const {
  return broker::tail_of(attempts(), from);
}

EnvPairs EgressHandle::env_for(std::string_view tool) const {
  // One lookup serves both the test and the value, so the token handed out is the one that was
  // checked.
  auto token = broker_->token_for(tool);
  if (!token) return {};
  EnvPairs pairs;
  pairs.emplace_back("KELNO_EGRESS_URL", broker_->url());
  pairs.emplace_back("KELNO_EGRESS_TOKEN", std::move(*token));
  return pairs;
}

}  // namespace kelno::run::executor
