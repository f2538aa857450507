#pragma once
// A shared handle to one running egress broker, as the executors use it:
// where a tool process finds the broker and with which caller token, the
// capability declarations of code modules, and the broker's records.
// Several executors may share one handle; the broker lives as long as its
// last holder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/capability/declaration.hpp"
#include "run/broker/records.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::executor {

// Transfer limits a capability module is registered with.
struct TransferLimits {
  std::uint64_t max_response_bytes = 1048576;
  std::uint64_t max_request_bytes = 1048576;
  std::uint32_t max_calls = 64;
  friend bool operator==(const TransferLimits&, const TransferLimits&) = default;
};

// What the executors need of a running broker. Every operation is safe to
// call from several threads at once (the broker locks its own state).
class EgressBroker {
 public:
  EgressBroker() = default;
  EgressBroker(const EgressBroker&) = delete;
  EgressBroker& operator=(const EgressBroker&) = delete;
  virtual ~EgressBroker() = default;

  // "http://127.0.0.1:{port}".
  virtual std::string url() const = 0;
  // The caller's own token, else the default grant's, else none.
  virtual std::optional<std::string> token_for(std::string_view caller) const = 0;
  virtual void declare(std::string_view caller, core::capability::Declaration declaration,
                       TransferLimits limits) const = 0;
  virtual std::vector<broker::EgressRefusal> refusals() const = 0;
  virtual std::vector<broker::EgressCall> calls() const = 0;
  virtual std::vector<broker::BlobRead> blob_reads() const = 0;
  virtual std::vector<broker::EgressAttempt> attempts() const = 0;
  // The records from position `from` on. A broker that keeps many records
  // hands back only the tail; these copy the whole list first.
  virtual broker::RecordTail<broker::EgressRefusal> refusals_from(std::size_t from) const;
  virtual broker::RecordTail<broker::EgressCall> calls_from(std::size_t from) const;
  virtual broker::RecordTail<broker::BlobRead> blob_reads_from(std::size_t from) const;
  virtual broker::RecordTail<broker::EgressAttempt> attempts_from(std::size_t from) const;
  // Returns the keeper replaced.
  virtual std::shared_ptr<const broker::RecordKeeper> bind_record_keeper(
      std::shared_ptr<const broker::RecordKeeper> keeper) const = 0;
  virtual void bind_run_principal(std::string_view principal) const = 0;
  virtual void bind_artifact_store(std::shared_ptr<cal::KelnoFacade> store) const = 0;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

class EgressHandle {
 public:
  explicit EgressHandle(std::shared_ptr<const EgressBroker> broker) : broker_(std::move(broker)) {}

  // Empty, or exactly KELNO_EGRESS_URL then KELNO_EGRESS_TOKEN: the tool
  // gets neither variable when the broker holds no token for it.
  EnvPairs env_for(std::string_view tool) const;

  const EgressBroker& broker() const { return *broker_; }

 private:
  std::shared_ptr<const EgressBroker> broker_;
};

}  // namespace kelno::run::executor
