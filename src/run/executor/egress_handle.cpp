#include "run/executor/egress_handle.hpp"

namespace kelno::run::executor {

EnvPairs EgressHandle::env_for(std::string_view tool) const {
  auto token = broker_->token_for(tool);
  if (!token) return {};
  EnvPairs pairs;
  pairs.emplace_back("KELNO_EGRESS_URL", broker_->url());
  pairs.emplace_back("KELNO_EGRESS_TOKEN", std::move(*token));
  return pairs;
}

}  // namespace kelno::run::executor
