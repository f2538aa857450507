#pragma once
// What keeps a pass's outside calls from carrying the memory's text in the
// clear when the memory anonymizes: one session anonymizer per pass, shared
// by every model leg (requests pseudonymized, replies rehydrated) and by the
// read view a command analyzer is given (grain texts pseudonymized). One
// anonymizer means one token per value across every leg of the pass.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/anon/session_anonymizer.hpp"
#include "core/json/json_value.hpp"
#include "llm/llm_backend.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop_adapter {

class PassPseudonymizer {
 public:
  // The session-scoped default policy.
  static core::Result<std::shared_ptr<PassPseudonymizer>> create();
  explicit PassPseudonymizer(core::anon::SessionAnonymizer anonymizer) : anonymizer_(std::move(anonymizer)) {}

  // Every string of the value pseudonymized, keys and other values kept.
  core::Result<core::Json> value(const core::Json& value) const;
  // The same for a value whose members keep their order.
  core::Result<core::OrderedJson> ordered_value(const core::OrderedJson& value) const;
  core::Result<std::string> text(std::string_view text) const;
  // The tokens this pass issued put back; unknown tokens stay as they are.
  std::string rehydrate(std::string_view text) const;

 private:
  // Held only for one transform, never across a model call.
  mutable std::mutex mutex_;
  mutable core::anon::SessionAnonymizer anonymizer_;
};

// A model leg whose requests leave pseudonymized and whose replies come
// back rehydrated. A request that cannot be pseudonymized is not sent.
class PseudonymizingLlm final : public llm::LlmBackend {
 public:
  PseudonymizingLlm(std::unique_ptr<const llm::LlmBackend> inner, std::shared_ptr<const PassPseudonymizer> anon)
      : inner_(std::move(inner)), anon_(std::move(anon)) {}
  std::string model() const override { return inner_->model(); }
  std::expected<std::string, llm::LoopError> complete(std::string_view request) const override;

 private:
  std::unique_ptr<const llm::LlmBackend> inner_;
  std::shared_ptr<const PassPseudonymizer> anon_;
};

// A read view whose grains carry pseudonymized field texts; everything else
// is the inner view's. A transform failure is LOP-E001.
class PseudonymizedView final : public loop::SubstrateRead {
 public:
  PseudonymizedView(const loop::SubstrateRead& inner, std::shared_ptr<const PassPseudonymizer> anon)
      : inner_(inner), anon_(std::move(anon)) {}

  loop::CapabilitySet capabilities() const override { return inner_.capabilities(); }
  loop::LoopResult<std::vector<loop::GrainRecord>> grains_of_type(std::string_view grain_type,
                                                                  std::optional<std::string_view> ns,
                                                                  const loop::GrainQuery& query) const override;
  loop::LoopResult<std::optional<loop::GrainRecord>> grain(std::string_view address) const override;
  loop::LoopResult<std::vector<loop::HeadGroup>> heads(std::optional<std::string_view> ns) const override {
    return inner_.heads(ns);
  }
  loop::LoopResult<std::optional<loop::TelemetryView>> telemetry(std::optional<std::string_view> ns) const override;
  loop::LoopResult<void> validate_plan(const core::Json& plan) const override { return inner_.validate_plan(plan); }
  loop::LoopResult<std::optional<std::string>> tool_evalset(std::string_view tool_name) const override {
    return inner_.tool_evalset(tool_name);
  }
  loop::LoopResult<std::optional<std::vector<float>>> embed(std::string_view text) const override {
    return inner_.embed(text);
  }
  loop::LoopResult<std::optional<std::string>> address_of(const loop::GrainSpec& spec) const override {
    return inner_.address_of(spec);
  }
  loop::LoopResult<std::optional<core::Json>> plan_replay(std::string_view incumbent,
                                                          const core::Json& candidate) const override {
    return inner_.plan_replay(incumbent, candidate);
  }

 private:
  loop::LoopResult<loop::GrainRecord> masked(loop::GrainRecord record) const;

  const loop::SubstrateRead& inner_;
  std::shared_ptr<const PassPseudonymizer> anon_;
};

}  // namespace kelno::loop_adapter
