#pragma once
// A started broker as the executors hold it.
#include <memory>

#include "run/broker/broker.hpp"
#include "run/executor/egress_handle.hpp"

namespace kelno::run::broker {

// The executors' view of `broker`; the broker lives as long as the view.
std::shared_ptr<const executor::EgressBroker> as_egress_broker(std::shared_ptr<Broker> broker);

}  // namespace kelno::run::broker
