/*
 * Hands a started broker to the executors behind their own interface. The view holds one shared
 * pointer and no state of its own, so two views of the same broker show the same records and
 * bindings. Calls pass straight through; the work done here is fitting argument types, such as
 * transfer limits and the principal's text, to what the broker takes.
 */
#include "run/broker/egress_adapter.hpp"

namespace kelno::run::broker {
namespace {

class BrokerView final : public executor::EgressBroker {
 public:
  explicit BrokerView(std::shared_ptr<Broker> broker) : broker_(std::move(broker)) {}

  std::string url() const override { return broker_->url(); }
  std::optional<std::string> token_for(std::string_view caller) const override { return broker_->token_for(caller); }
  // Const here covers the view's pointer, not the broker behind it, so an executor holding a const
  // handle can still declare and bind.
  void declare(std::string_view caller, core::capability::Declaration declaration,
               executor::TransferLimits limits) const override {
    // The limits are passed by position: response bytes, then request bytes, then calls.
    broker_->declare(caller, std::move(declaration),
                     DeclaredLimits{limits.max_response_bytes, limits.max_request_bytes, limits.max_calls});
  }
  std::vector<EgressRefusal> refusals() const override { return broker_->refusals(); }
  std::vector<EgressCall> calls() const override { return broker_->calls(); }
  std::vector<BlobRead> blob_reads() const override { return broker_->blob_reads(); }
  std::vector<EgressAttempt> attempts() const override { return broker_->attempts(); }
  RecordTail<EgressRefusal> refusals_from(std::size_t from) const override { return broker_->refusals_from(from); }
  RecordTail<EgressCall> calls_from(std::size_t from) const override { return broker_->calls_from(from); }
  RecordTail<BlobRead> blob_reads_from(std::size_t from) const override { return broker_->blob_reads_from(from); }
  RecordTail<EgressAttempt> attempts_from(std::size_t from) const override { return broker_->attempts_from(from); }
  std::shared_ptr<const RecordKeeper> bind_record_keeper(std::shared_ptr<const RecordKeeper> keeper) const override {
    return broker_->bind_record_keeper(std::move(keeper));
  }
  void bind_run_principal(std::string_view principal) const override {
    broker_->bind_run_principal(std::string(principal));
  }
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade> store) const override {
    broker_->bind_artifact_store(std::move(store));
  }

 private:
  std::shared_ptr<Broker> broker_;
};

}  // namespace

std::shared_ptr<const executor::EgressBroker> as_egress_broker(std::shared_ptr<Broker> broker) {
  // A null broker gives a null handle, so a view that exists can use its pointer unchecked.
  if (!broker) return nullptr;
  return std::make_shared<BrokerView>(std::move(broker));
}

}  // namespace kelno::run::broker
