/*
 * Implements EgressBroker in memory: token lookups read members that a test fills in beforehand,
 * and declarations and principals are appended to public vectors that it reads afterwards.
 */
#pragma once
// A broker stand-in that hands out fixed tokens and remembers what it was
// told, for executor tests that need no network.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run/executor/egress_handle.hpp"

namespace kelno::run::executor::testing {

class FakeBroker final : public EgressBroker {
 public:
  std::map<std::string, std::string> tokens;
  std::optional<std::string> default_token;

  struct Declared {
    std::string caller;
    core::capability::Declaration declaration;
    TransferLimits limits;
  };
  // Guards the appends to the two vectors below. All three are mutable because the interface's
  // methods are const even where they record something.
  mutable std::mutex mu;
  mutable std::vector<Declared> declared;
  mutable std::vector<std::string> principals;

  std::string url() const override { return "http://127.0.0.1:9"; }
  std::optional<std::string> token_for(std::string_view caller) const override {
    // An entry for the caller wins over default_token. With neither, the result is std::nullopt,
    // meaning this caller has no token.
    if (auto it = tokens.find(std::string(caller)); it != tokens.end()) return it->second;
    return default_token;
  }
  void declare(std::string_view caller, core::capability::Declaration declaration,
               TransferLimits limits) const override {
    std::lock_guard lock(mu);
    // The caller's name is copied into a string, since the view may not outlive the call.
    declared.push_back({std::string(caller), std::move(declaration), limits});
  }
  // One fixed entry, so a test can tell a forwarded list from an empty default.
  std::vector<broker::EgressRefusal> refusals() const override { return {{"t", "http://x", "policy"}}; }
  std::vector<broker::EgressCall> calls() const override { return {}; }
  std::vector<broker::BlobRead> blob_reads() const override { return {}; }
  std::vector<broker::EgressAttempt> attempts() const override { return {}; }
  std::shared_ptr<const broker::RecordKeeper> bind_record_keeper(
      std::shared_ptr<const broker::RecordKeeper>) const override {
    return nullptr;
  }
  void bind_run_principal(std::string_view principal) const override {
    std::lock_guard lock(mu);
    principals.emplace_back(principal);
  }
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade>) const override {}
};

}  // namespace kelno::run::executor::testing
