#pragma once
// The decision backends that ask a remote service over HTTP: a decision
// endpoint that speaks the wire protocol itself, and the Workers AI model
// run endpoint that wraps the same reply in its envelope. Immutable after
// construction; safe to call from several threads at once.
#include <chrono>
#include <optional>
#include <string>

#include "core/decide/decision_backend.hpp"
#include "llm/decide/http_exchange.hpp"

namespace kelno::llm::decide {

inline constexpr std::chrono::seconds kEndpointTimeout{2};

class VozuzoVovHttp final : public core::decide::DecisionBackend {
 public:
  // A key of white space only is no key.
  VozuzoVovHttp(std::string label, std::string_view base_url, std::string model, std::optional<std::string> key,
                Headers headers);

  core::decide::DecideResult<core::decide::Decision> decide(const core::decide::DecideRequest& request) const override;
  bool calibrated() const override { return true; }
  std::string describe() const override { return label_ + ":" + model_; }
  const std::string& url() const { return url_; }

 private:
  std::string label_;
  std::string url_;
  std::string model_;
  Headers headers_;
  std::optional<std::string> key_;
};

class CloudflareWorkersAi final : public core::decide::DecisionBackend {
 public:
  static constexpr std::string_view kBase = "https://api.cloudflare.com/client/v4";

  CloudflareWorkersAi(std::string account_id, std::string token, std::string model)
      : account_id_(std::move(account_id)), token_(std::move(token)), model_(std::move(model)) {}

  core::decide::DecideResult<core::decide::Decision> decide(const core::decide::DecideRequest& request) const override;
  bool calibrated() const override { return true; }
  std::string describe() const override { return "cloudflare:" + model_; }

 private:
  std::string account_id_;
  std::string token_;
  std::string model_;
};

}  // namespace kelno::llm::decide
