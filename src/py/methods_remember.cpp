// remember: raw text stored as an event, then the facts distilled from it
// attached as facts derived from that event. The facts come from the host
// (facts_json), a command model, or a model provider, in that precedence; a
// second model may confirm each extracted fact against the source.
//
// The event is stored before any model is asked, so a failed extraction
// never loses it: the error names the stored event. No lock is held while a
// model runs. Where egress anonymization may apply, the models see the
// content pseudonymized by a session anonymizer of this call alone, and the
// facts' subjects and objects are rehydrated before they are stored.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/anon/anon_policy.hpp"
#include "core/anon/session_anonymizer.hpp"
#include "core/authz/verb.hpp"
#include "core/json/json_writer.hpp"
#include "llm/command/command_llm.hpp"
#include "llm/extract/extract.hpp"
#include "llm/resolve.hpp"
#include "py/args.hpp"
#include "py/call_guard.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/host_decide.hpp"
#include "py/kelno_methods.hpp"
#include "py/kelno_object.hpp"
#include "py/py_values.hpp"
#include "store/write/capture.hpp"

namespace kelno::py {
namespace {

constexpr std::array<std::string_view, 13> kRememberNames = {
    "content", "facts_json",   "observer",       "ns",         "model", "llm_cmd", "ground_model",
    "ground_cmd", "extract_hint", "min_confidence", "session_id", "role",  "run_id",
};

using Backend = std::unique_ptr<llm::LlmBackend>;

// A command wins over a provider spec; neither gives no backend.
std::expected<Backend, llm::LoopError> resolve_llm(const std::optional<std::string>& cmd,
                                                   const std::optional<std::string>& spec) {
  if (cmd) {
    auto command = llm::command::CommandLlm::create(*cmd);
    if (!command) return std::unexpected(std::move(command).error());
    return Backend(std::move(*command));
  }
  if (spec) return llm::resolve_backend(*spec, std::nullopt, std::nullopt);
  return Backend();
}

std::optional<std::string_view> optional_hint(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// The per-call pseudonymization of what the models see.
struct Shield {
  core::anon::SessionAnonymizer anonymizer;
  std::string content;

  core::Result<std::string> back(const std::string& text) const {
    KELNO_TRY(auto out, core::anon::rehydrate_with_template(text, anonymizer.mapping(), anonymizer.policy().placeholder));
    return std::move(out.text);
  }
};

core::Result<std::optional<Shield>> shield_for(const cal::KelnoFacade& facade, const std::string& ns,
                                               const std::string& content) {
  if (!egress_may_apply(facade, ns)) return std::optional<Shield>{};
  core::anon::AnonPolicy policy;
  policy.scope = "session";
  KELNO_TRY(auto anonymizer, core::anon::SessionAnonymizer::create(std::move(policy)));
  KELNO_TRY(auto transformed, anonymizer.transform_text_with(content, {}, {}));
  return std::optional<Shield>(Shield{std::move(anonymizer), std::move(transformed.first)});
}

struct ModelRun {
  std::string model;
  std::size_t proposed = 0;
  bool grounded = false;
  std::vector<std::string> warnings;  // the extracted facts left out, and why
};

// What the extraction of one remember call is given.
struct ExtractRequest {
  llm::LlmBackend& extractor;
  llm::LlmBackend* grounder;
  const std::string& event_hex;
  double min_confidence;
  std::optional<std::string_view> hint;
};

// Asks the models for the facts of `content` (pseudonymized where egress
// anonymization may apply, the facts rehydrated after) and keeps those a
// write may store. The event is already stored, so every error names it.
PyResult<std::pair<std::vector<store::FactDraft>, ModelRun>> extract_storable(const cal::KelnoFacade& facade,
                                                                             const std::string& ns,
                                                                             const std::string& content,
                                                                             const ExtractRequest& request) {
  auto stored_note = [&](const std::string& text) {
    return err_message(text + " (event " + request.event_hex + " was stored)");
  };
  auto shield = shield_for(facade, ns, content);
  if (!shield) return std::unexpected(stored_note(shield.error().to_string()));
  const std::string& sent = *shield ? (*shield)->content : content;
  auto outcome = llm::extract::extract_pipeline(request.extractor, request.grounder, request.event_hex,
                                                request.min_confidence, sent, request.hint);
  if (!outcome) return std::unexpected(stored_note(outcome.error().to_string()));
  std::vector<store::FactDraft> drafts;
  for (auto& f : outcome->facts) {
    store::FactDraft d{std::move(f.subject), std::move(f.relation), std::move(f.object), f.confidence};
    if (*shield) {
      auto subject = (*shield)->back(d.subject);
      auto object = (*shield)->back(d.object);
      if (!subject) return std::unexpected(stored_note(subject.error().to_string()));
      if (!object) return std::unexpected(stored_note(object.error().to_string()));
      d.subject = std::move(*subject);
      d.object = std::move(*object);
    }
    drafts.push_back(std::move(d));
  }
  // A fact no write may store is the model's doing, not the host's:
  // it is left out with a warning, and the rest are stored.
  auto screened = store::screen_extracted(ns, std::move(drafts));
  if (!screened) return std::unexpected(stored_note(screened.error().to_string()));
  ModelRun ran{request.extractor.model(), outcome->proposed, outcome->grounded, std::move(screened->warnings)};
  return std::pair{std::move(screened->kept), std::move(ran)};
}

// The call's result: the event, the facts stored and, for a model's facts,
// what the model proposed and what was left out.
std::string remembered_json(const std::string& event_hex, const std::vector<core::Hash>& hashes,
                            const std::optional<ModelRun>& ran, const store::AttachOptions& attach) {
  core::Json out = core::Json::object();
  out["event"] = event_hex;
  core::Json facts = core::Json::array();
  for (const auto& h : hashes) facts.push_back(h.to_hex());
  out["facts"] = std::move(facts);
  if (ran) {
    out["model"] = ran->model;
    out["proposed"] = ran->proposed;
    out["dropped"] = ran->proposed > hashes.size() ? ran->proposed - hashes.size() : 0;
    out["verification_status"] = *attach.verification_status;
    if (!ran->warnings.empty()) out["warnings"] = ran->warnings;
  }
  return core::write_sorted(out);
}

}  // namespace

PyObject* kelno_remember(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyResult<PyObject*> {
    KELNO_TRY(auto a, bind_args("remember", kRememberNames, 1, args, kwargs));
    KELNO_TRY(auto handle, borrow_handle(self));
    KELNO_TRY(std::string content, text_arg(a[0], "content"));
    KELNO_TRY(std::optional<std::string> facts_json, optional_text_arg(a[1], "facts_json"));
    std::string observer = "python";
    if (a[2] != nullptr) {
      KELNO_TRY(observer, text_arg(a[2], "observer"));
    }
    KELNO_TRY(std::optional<std::string> ns_arg, optional_nfc_text_arg(a[3], "ns"));
    KELNO_TRY(std::optional<std::string> model, optional_text_arg(a[4], "model"));
    KELNO_TRY(std::optional<std::string> llm_cmd, optional_text_arg(a[5], "llm_cmd"));
    KELNO_TRY(std::optional<std::string> ground_model, optional_text_arg(a[6], "ground_model"));
    KELNO_TRY(std::optional<std::string> ground_cmd, optional_text_arg(a[7], "ground_cmd"));
    KELNO_TRY(std::optional<std::string> hint, optional_text_arg(a[8], "extract_hint"));
    double min_confidence = 0.0;
    if (a[9] != nullptr && a[9] != Py_None) {
      KELNO_TRY(min_confidence, float_arg(a[9], "min_confidence"));
    }
    KELNO_TRY(std::optional<std::string> session_id, optional_text_arg(a[10], "session_id"));
    KELNO_TRY(std::optional<std::string> role, optional_text_arg(a[11], "role"));
    KELNO_TRY(std::optional<std::string> run_id, optional_text_arg(a[12], "run_id"));
    const cal::KelnoFacade& facade = *handle->facade;
    const std::string ns = ns_arg ? *ns_arg : handle->ns;

    auto result = without_gil([&]() -> PyResult<std::string> {
      std::vector<store::FactDraft> drafts;
      Backend extractor, grounder;
      if (facts_json) {
        auto parsed = store::FactDraft::from_json_array(*facts_json);
        if (!parsed) return std::unexpected(err(parsed.error()));
        drafts = std::move(*parsed);
      } else {
        auto built = resolve_llm(llm_cmd, model);
        if (!built) return std::unexpected(err(built.error()));
        extractor = std::move(*built);
        if (extractor) {
          auto second = resolve_llm(ground_cmd, ground_model);
          if (!second) return std::unexpected(err(second.error()));
          grounder = std::move(*second);
        }
      }
      if (auto allowed = facade.check_verb(core::Verb::Write, ns); !allowed) return std::unexpected(err(allowed.error()));
      store::CaptureOptions capture{observer.empty() ? std::nullopt : std::optional<std::string>(observer), session_id,
                                    role, run_id};
      std::optional<store::Remembered> stored;
      if (!extractor) {
        // The facts are known before anything is stored: one transaction.
        auto both = facade.with_store(
            [&](store::Kelno& s) { return store::remember_known(s, ns, content, capture, drafts, {}); });
        if (!both) return std::unexpected(err(both.error()));
        stored = std::move(*both);
      }
      std::optional<store::PendingRemember> pending;
      if (extractor) {
        auto event = facade.with_store([&](store::Kelno& s) { return store::capture_pending(s, ns, content, capture); });
        if (!event) return std::unexpected(err(event.error()));
        pending = std::move(*event);
      }
      const std::string event_hex = stored ? stored->event.to_hex() : pending->event.to_hex();

      std::optional<ModelRun> ran;
      if (extractor) {
        ExtractRequest request{*extractor, grounder.get(), event_hex, min_confidence, optional_hint(hint)};
        auto extracted = extract_storable(facade, ns, content, request);
        if (!extracted) return std::unexpected(std::move(extracted).error());
        drafts = std::move(extracted->first);
        ran = std::move(extracted->second);
      }

      store::AttachOptions attach;
      if (pending) {
        if (auto allowed = facade.check_verb(core::Verb::Write, ns); !allowed)
          return std::unexpected(err(allowed.error()));
        attach.verification_status = ran->grounded ? "verified" : "unverified";
        attach.extractor_model = ran->model;
        auto hashes = facade.with_store(
            [&](store::Kelno& s) { return store::attach_pending(s, ns, *pending, drafts, attach); });
        if (!hashes) return std::unexpected(err(hashes.error()));
        stored = store::Remembered{pending->event, std::move(*hashes)};
      }
      return remembered_json(event_hex, stored->facts, ran, attach);
    });
    if (!result) return std::unexpected(std::move(result).error());
    return py_str(*result);
  });
}

}  // namespace kelno::py
