/*
 * Puts pseudonyms in place of sensitive text on the way to an analyzer or a model, and restores it
 * in the model's reply. PassPseudonymizer owns the session anonymizer and its token mapping behind
 * one mutex. PseudonymizedView masks what it reads from the inner substrate, while
 * PseudonymizingLlm masks the request, calls the inner model and rehydrates the answer from the
 * same mapping.
 */
#include "loop_adapter/egress_guard.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "llm/decide/pseudonymizing_decider.hpp"
#include "loop_adapter/borrowed_substrate.hpp"

namespace kelno::loop_adapter {

core::Result<std::shared_ptr<PassPseudonymizer>> PassPseudonymizer::create() {
  core::anon::AnonPolicy policy;
  policy.scope = "session";
  KELNO_TRY(auto anonymizer, core::anon::SessionAnonymizer::create(std::move(policy)));
  return std::make_shared<PassPseudonymizer>(std::move(anonymizer));
}

core::Result<core::Json> PassPseudonymizer::value(const core::Json& value) const {
  std::lock_guard lock(mutex_);
  return llm::decide::pseudonymize_value(anonymizer_, {}, value);
}

namespace {

// Walks the value recursively and rebuilds it in order. In {"a":["x",3]} only "x" goes through the
// anonymizer; the key "a" and the number 3 are copied as they are. It takes no lock, so the caller
// must hold the mutex for the whole walk.
core::Result<core::OrderedJson> mask_ordered(core::anon::SessionAnonymizer& anonymizer,
                                             const core::OrderedJson& value) {
  if (value.is_string()) {
    KELNO_TRY(auto out, anonymizer.transform_text_with(value.get_ref<const std::string&>(), {}, {}));
    return core::OrderedJson(std::move(out.first));
  }
  if (value.is_array()) {
    core::OrderedJson out = core::OrderedJson::array();
    for (const core::OrderedJson& item : value) {
      KELNO_TRY(core::OrderedJson changed, mask_ordered(anonymizer, item));
      out.push_back(std::move(changed));
    }
    return out;
  }
  if (value.is_object()) {
    core::OrderedJson out = core::OrderedJson::object();
    for (const auto& [key, item] : value.items()) {
      KELNO_TRY(core::OrderedJson changed, mask_ordered(anonymizer, item));
      out[key] = std::move(changed);
    }
    return out;
  }
  return value;
}

}  // namespace

core::Result<core::OrderedJson> PassPseudonymizer::ordered_value(const core::OrderedJson& value) const {
  std::lock_guard lock(mutex_);
  return mask_ordered(anonymizer_, value);
}

core::Result<std::string> PassPseudonymizer::text(std::string_view text) const {
  std::lock_guard lock(mutex_);
  KELNO_TRY(auto out, anonymizer_.transform_text_with(text, {}, {}));
  return std::move(out.first);
}

std::string PassPseudonymizer::rehydrate(std::string_view text) const {
  core::anon::TokenMapping mapping;
  std::string placeholder;
  {
    // The lock covers only the copying of mapping and placeholder; the replacement then works on
    // the copies, without holding up other users of the anonymizer.
    std::lock_guard lock(mutex_);
    mapping = anonymizer_.mapping();
    placeholder = anonymizer_.policy().placeholder;
  }
  auto out = core::anon::rehydrate_with_template(text, mapping, placeholder);
  // A failed rehydration is not reported: the caller gets the text with its placeholders still in
  // it.
  return out ? std::move(out->text) : std::string(text);
}

std::expected<std::string, llm::LoopError> PseudonymizingLlm::complete(std::string_view request) const {
  // A JSON request keeps its shape and its key order (the model protocol
  // fixes it): only its strings change.
  core::Result<std::string> sent = [&]() -> core::Result<std::string> {
    if (auto parsed = core::parse_ordered_json(request)) {
      KELNO_TRY(core::OrderedJson masked, anon_->ordered_value(*parsed));
      return core::write_ordered(masked);
    }
    // A request that does not parse as JSON is masked as one plain string.
    return anon_->text(request);
  }();
  // Masking must succeed before the inner model is called, so a failure here sends nothing.
  if (!sent) return std::unexpected(llm::LoopError::llm("pseudonymize request: " + sent.error().to_string()));
  auto reply = inner_->complete(*sent);
  if (!reply) return reply;
  return anon_->rehydrate(*reply);
}

loop::LoopResult<loop::GrainRecord> PseudonymizedView::masked(loop::GrainRecord record) const {
  auto fields = anon_->value(record.fields);
  if (!fields) return std::unexpected(we(fields.error()));
  // Only the fields change; the record keeps its real address, which can still be looked up.
  record.fields = std::move(*fields);
  return record;
}

loop::LoopResult<std::vector<loop::GrainRecord>> PseudonymizedView::grains_of_type(
    std::string_view grain_type, std::optional<std::string_view> ns, const loop::GrainQuery& query) const {
  KELNO_TRY(auto grains, inner_.grains_of_type(grain_type, ns, query));
  for (auto& g : grains) {
    // One record that cannot be masked fails the whole read, so no partly masked list is returned.
    KELNO_TRY(g, masked(std::move(g)));
  }
  return grains;
}

loop::LoopResult<std::optional<loop::GrainRecord>> PseudonymizedView::grain(std::string_view address) const {
  KELNO_TRY(auto got, inner_.grain(address));
  if (!got) return got;
  KELNO_TRY(auto record, masked(std::move(*got)));
  return std::optional<loop::GrainRecord>(std::move(record));
}

loop::LoopResult<std::optional<loop::TelemetryView>> PseudonymizedView::telemetry(
    std::optional<std::string_view> ns) const {
  KELNO_TRY(auto view, inner_.telemetry(ns));
  if (!view) return view;
  // The query samples are the free text in this view; grain hashes and counters pass through
  // unchanged.
  for (auto& q : view->queries) {
    auto sample = anon_->text(q.sample);
    if (!sample) return std::unexpected(we(sample.error()));
    q.sample = std::move(*sample);
  }
  return view;
}

}  // namespace kelno::loop_adapter
