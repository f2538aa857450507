#pragma once
// A decider over a scripted decision transport, for analyzer tests: each
// request is recorded and answered by a function of it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop/decide/decider.hpp"

namespace kelno::loop::testing {

class ScriptedDecisions final : public DecisionTransport {
 public:
  // The request (parsed) → the reply text, or an error.
  using Answer = std::function<std::expected<std::string, llm::LoopError>(const core::Json& request)>;
  ScriptedDecisions(Answer answer, bool calibrated, std::vector<core::Json>* sent)
      : answer_(std::move(answer)), calibrated_(calibrated), sent_(sent) {}

  std::expected<std::string, llm::LoopError> decide(std::string_view request) const override {
    auto parsed = core::parse_json(request);
    sent_->push_back(parsed ? *parsed : core::Json());
    return answer_(sent_->back());
  }
  bool calibrated() const override { return calibrated_; }
  std::string describe() const override { return "scripted"; }

 private:
  Answer answer_;
  bool calibrated_;
  std::vector<core::Json>* sent_;
};

struct DeciderRig {
  std::vector<core::Json> sent;
  std::unique_ptr<Decider> decider;

  DeciderRig(ScriptedDecisions::Answer answer, bool calibrated = true, std::size_t budget = 100) {
    decider = std::make_unique<Decider>(std::make_unique<ScriptedDecisions>(std::move(answer), calibrated, &sent),
                                        budget);
  }
};

// Answers every yes/no question of a request with `p(question id)`.
inline ScriptedDecisions::Answer every_question(std::function<double(const std::string& id)> p) {
  return [p](const core::Json& request) -> std::expected<std::string, llm::LoopError> {
    core::Json answers = core::Json::object();
    for (const auto& [id, q] : request["questions"].items()) answers[id] = {{"noul", p(id)}};
    return core::write_sorted(core::Json{{"answers", answers}, {"provider", "prov"}, {"model", "mod"}});
  };
}

}  // namespace kelno::loop::testing
