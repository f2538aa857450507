/*
 * Rewrites the strings of a request's state through the session anonymizer and passes the result,
 * with the original questions and timeout, to the inner backend. pseudonymize_value walks the JSON
 * recursively, and decide runs it under the mutex, since concurrent const calls share one mutable
 * anonymizer. If the walk fails, decide returns before the inner backend is reached.
 */
#include "llm/decide/pseudonymizing_decider.hpp"

namespace kelno::llm::decide {

// Builds a new value and leaves the input alone: {"name": "Ann", "age": 7} keeps both keys and the
// 7, and only "Ann" goes through the transform.
core::Result<core::Json> pseudonymize_value(core::anon::SessionAnonymizer& anonymizer,
                                            const std::vector<std::string>& known, const core::Json& value) {
  if (value.is_string()) {
    KELNO_TRY(auto out, anonymizer.transform_text_with(value.get_ref<const std::string&>(), known, {}));
    return core::Json(std::move(out.first));
  }
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const core::Json& item : value) {
      KELNO_TRY(core::Json changed, pseudonymize_value(anonymizer, known, item));
      out.push_back(std::move(changed));
    }
    return out;
  }
  if (value.is_object()) {
    core::Json out = core::Json::object();
    for (const auto& [key, item] : value.items()) {
      KELNO_TRY(core::Json changed, pseudonymize_value(anonymizer, known, item));
      out[key] = std::move(changed);
    }
    return out;
  }
  return value;
}

core::Result<std::shared_ptr<PseudonymizingDecider>> PseudonymizingDecider::around(
    std::shared_ptr<const core::decide::DecisionBackend> inner) {
  core::anon::AnonPolicy policy;
  policy.scope = "session";
  KELNO_TRY(auto anonymizer, core::anon::SessionAnonymizer::create(std::move(policy)));
  return std::make_shared<PseudonymizingDecider>(std::move(inner), std::move(anonymizer));
}

core::decide::DecideResult<core::decide::Decision> PseudonymizingDecider::decide(
    const core::decide::DecideRequest& request) const {
  // The lambda bounds the lock's scope: mutex_ is released as soon as the state is rewritten.
  core::Result<core::Json> state = [&] {
    std::lock_guard lock(mutex_);
    return pseudonymize_value(anonymizer_, known_, request.state);
  }();
  if (!state) {
    return std::unexpected(
        core::decide::DecideError::pseudonymization("pseudonymize state: " + state.error().to_string()));
  }
  core::decide::DecideRequest sent{std::move(*state), request.questions, request.timeout};
  return inner_->decide(sent);
}

}  // namespace kelno::llm::decide
