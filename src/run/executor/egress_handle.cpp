#include "run/executor/egress_handle.hpp"

#include "run/broker/broker.hpp"

namespace kelno::run::executor {

namespace {

// The executors' view of a running broker.
class BrokerEgress final : public EgressBroker {
 public:
  explicit BrokerEgress(std::shared_ptr<broker::Broker> broker) : broker_(std::move(broker)) {}

  std::string url() const override { return broker_->url(); }
  std::optional<std::string> token_for(std::string_view caller) const override { return broker_->token_for(caller); }
  void declare(std::string_view caller, core::capability::Declaration declaration,
               TransferLimits limits) const override {
    broker_->declare(caller, std::move(declaration),
                     broker::DeclaredLimits{limits.max_response_bytes, limits.max_request_bytes, limits.max_calls});
  }
  std::vector<broker::EgressRefusal> refusals() const override { return broker_->refusals(); }
  std::vector<broker::EgressCall> calls() const override { return broker_->calls(); }
  std::vector<broker::BlobRead> blob_reads() const override { return broker_->blob_reads(); }
  void bind_run_principal(std::string_view principal) const override {
    broker_->bind_run_principal(std::string(principal));
  }
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade> store) const override {
    broker_->bind_artifact_store(std::move(store));
  }

 private:
  std::shared_ptr<broker::Broker> broker_;
};

}  // namespace

EgressHandle EgressHandle::of(std::shared_ptr<broker::Broker> broker) {
  return EgressHandle(std::make_shared<const BrokerEgress>(std::move(broker)));
}

EnvPairs EgressHandle::env_for(std::string_view tool) const {
  auto token = broker_->token_for(tool);
  if (!token) return {};
  EnvPairs pairs;
  pairs.emplace_back("KELNO_EGRESS_URL", broker_->url());
  pairs.emplace_back("KELNO_EGRESS_TOKEN", std::move(*token));
  return pairs;
}

}  // namespace kelno::run::executor
