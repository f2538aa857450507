#pragma once
// A decision backend whose answers come from a function, for judge tests.
#include <functional>
#include <string>

#include "core/decide/decision_backend.hpp"

namespace kelno::cal::testing {

class FnDecider final : public core::decide::DecisionBackend {
 public:
  using Fn = std::function<core::decide::DecideResult<core::decide::Decision>(const core::decide::DecideRequest&)>;
  explicit FnDecider(Fn fn) : fn_(std::move(fn)) {}
  core::decide::DecideResult<core::decide::Decision> decide(const core::decide::DecideRequest& r) const override {
    return fn_(r);
  }
  bool calibrated() const override { return true; }
  std::string describe() const override { return "fn"; }

 private:
  Fn fn_;
};

}  // namespace kelno::cal::testing
