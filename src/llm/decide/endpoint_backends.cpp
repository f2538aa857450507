#include "llm/decide/endpoint_backends.hpp"

#include "core/text/trim.hpp"

namespace kelno::llm::decide {

using core::decide::Decision;
using core::decide::DecideError;

VozuzoVovHttp::VozuzoVovHttp(std::string label, std::string_view base_url, std::string model,
                             std::optional<std::string> key, Headers headers)
    : label_(std::move(label)), url_(vozuzovov_url(base_url)), model_(std::move(model)), headers_(std::move(headers)) {
  if (key && !core::trim_white_space(*key).empty()) key_ = std::move(key);
}

core::decide::DecideResult<Decision> VozuzoVovHttp::decide(const core::decide::DecideRequest& request) const {
  KELNO_TRY_VOID(request.validate());
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds budget = request.timeout.value_or(kEndpointTimeout);
  Headers headers = headers_;
  if (key_) headers.emplace_back("Authorization", "Bearer " + *key_);
  KELNO_TRY(HttpReply reply, post(label_, url_, headers, request.to_wire(model_), budget));
  KELNO_TRY(core::Json value, check_status(label_, reply));
  return Decision::from_wire(request, value, label_, model_, calibrated(), start);
}

core::decide::DecideResult<Decision> CloudflareWorkersAi::decide(const core::decide::DecideRequest& request) const {
  KELNO_TRY_VOID(request.validate());
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds budget = request.timeout.value_or(kEndpointTimeout);
  std::string base(kBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/accounts/" + account_id_ + "/ai/run/" + model_;
  const Headers headers{{"Authorization", "Bearer " + token_}};
  KELNO_TRY(HttpReply reply, post("cloudflare", url, headers, request.to_wire(std::nullopt), budget));
  KELNO_TRY(core::Json value, check_status("cloudflare", reply));
  if (value.is_object()) {
    if (auto success = value.find("success"); success != value.end() && success->is_boolean() && success->get<bool>()) {
      auto result = value.find("result");
      if (result == value.end()) return std::unexpected(DecideError::malformed("cloudflare: response has no `result`"));
      return Decision::from_wire(request, *result, "cloudflare", model_, true, start);
    }
  }
  return std::unexpected(DecideError::provider(
      "cloudflare", cloudflare_errors(value).value_or("success was not true"), reply.status, false));
}

}  // namespace kelno::llm::decide
