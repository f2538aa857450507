/*
 * Turns raw text into a stored event and drafts into facts that name the event's hash as their
 * parent. Each route builds its records through build_event and build_facts, which apply the
 * namespace's ingress transforms, and then writes them with add or add_batch_inner. The event's
 * hash depends on its creation time, so that time has to be settled before any fact is built.
 * remember_known does all of this in one batch; capture_pending and attach_pending split it, with
 * a marker row in the store's meta carrying the time from one call to a retry.
 */
#include "store/write/capture.hpp"

#include <algorithm>

#include "core/authz/engine_namespaces.hpp"
#include "core/grain/event.hpp"
#include "core/grain/fact.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/fill.hpp"
#include "core/text/null_bytes.hpp"
#include "core/text/trim.hpp"
#include "store/clock.hpp"
#include "store/governance/ingress_transform.hpp"
#include "store/kelno.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {
namespace {

// Equal to the initial confidence of FactDraft, so a draft parsed from JSON and one built in code
// start alike.
constexpr double kDefaultConfidence = 0.8;

// NaN stays NaN, which the record writer refuses, rather than being
// passed off as some confidence.
double clamp_unit(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

// A non-object element, a missing key and a value that is not a string all come back as empty
// text, which from_json_array then refuses; a number is not turned into text.
std::string trimmed_text(const core::Json& element, std::string_view key) {
  if (!element.is_object()) return {};
  const core::Json* v = core::find_field(element, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(core::trim_white_space(v->get_ref<const std::string&>()));
}

core::KelnoError not_an_array(std::string_view reason) {
  return core::KelnoError::validation(
      core::fill("facts must be a JSON array of {subject, relation, object, confidence}: {}", {reason}));
}

// The event a capture stores, its creation time unset.
core::Result<core::Event> build_event(Kelno& store, std::string_view ns, std::string_view content,
                                      const CaptureOptions& options) {
  KELNO_TRY_VOID(core::refuse_null_bytes("content", content));
  KELNO_TRY_VOID(core::refuse_null_bytes("namespace", ns));
  if (options.session_id) KELNO_TRY_VOID(core::refuse_null_bytes("session_id", *options.session_id));
  if (options.role) KELNO_TRY_VOID(core::refuse_null_bytes("role", *options.role));
  if (options.observer) KELNO_TRY_VOID(core::refuse_null_bytes("observer", *options.observer));
  KELNO_TRY(auto rewritten, ingress_transform_text(store, ns, content));
  // When the transform returns no text, the content is stored as it was given.
  core::Event event(rewritten ? std::move(*rewritten) : std::string(content));
  event.common().namespace_ = std::string(ns);
  if (options.session_id) event.session_id = *options.session_id;
  if (options.role) event.role = core::parse_role(*options.role);
  // An empty run id or observer counts as absent, whereas an empty session id is set on the event
  // as given.
  if (options.run_id && !options.run_id->empty()) {
    KELNO_TRY_VOID(core::validate_run_id(*options.run_id));
    event.run_id = *options.run_id;
  }
  if (options.observer && !options.observer->empty())
    event.common().extra_fields.insert_or_assign("observer", core::Json(*options.observer));
  return event;
}

// The facts of `drafts`, derived from the event `parent` (hex).
core::Result<std::vector<core::Fact>> build_facts(Kelno& store, std::string_view ns, const std::string& parent,
                                                  const std::vector<FactDraft>& drafts, const AttachOptions& options) {
  std::vector<core::Fact> out;
  out.reserve(drafts.size());
  for (const FactDraft& draft : drafts) {
    // The subject goes through the identity transform and the object through the text transform;
    // the relation is stored as drafted.
    KELNO_TRY(auto subject, ingress_transform_identity(store, ns, draft.subject));
    KELNO_TRY(auto object, ingress_transform_text(store, ns, draft.object));
    core::Fact fact(subject ? std::move(*subject) : draft.subject, draft.relation,
                    object ? std::move(*object) : draft.object);
    core::GrainCommon& c = fact.common();
    // Clamped here too, since drafts need not come from from_json_array: 1.7 is stored as 1.
    c.confidence = clamp_unit(draft.confidence);
    c.namespace_ = std::string(ns);
    c.derived_from = parent;
    c.source_type = "derived";
    c.verification_status = options.verification_status;
    c.created_at = options.created_at;
    if (options.extractor_model) c.extra_fields.insert_or_assign("extractor_model", core::Json(*options.extractor_model));
    out.push_back(std::move(fact));
  }
  return out;
}

// The marker of an unfinished remember names its event as stored but for
// its time: the same call builds the same name, a call that differs in
// any field another.
constexpr std::string_view kPendingPrefix = "remember_pending:";

// Takes the event by value, so zeroing the time leaves the caller's event alone. Calls made at
// 1000 and at 5000 with otherwise equal events hash to the same marker.
core::Result<std::string> pending_marker(core::Event event) {
  event.common().created_at = 0;
  KELNO_TRY(auto record, event.serialize_dyn());
  return std::string(kPendingPrefix) + record.hash.to_hex();
}

}  // namespace

// One bad element refuses the whole array, and the error gives its index counted from 0. An empty
// array is valid and gives no drafts.
core::Result<std::vector<FactDraft>> FactDraft::from_json_array(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected(not_an_array(parsed.error().to_string()));
  if (!parsed->is_array())
    return std::unexpected(not_an_array(core::invalid_type(core::describe_json(*parsed), "a sequence").message()));
  std::vector<FactDraft> drafts;
  drafts.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const core::Json& element = (*parsed)[i];
    FactDraft d{trimmed_text(element, "subject"), trimmed_text(element, "relation"),
                trimmed_text(element, "object"), kDefaultConfidence};
    KELNO_TRY_VOID(core::refuse_null_bytes("subject", d.subject));
    KELNO_TRY_VOID(core::refuse_null_bytes("relation", d.relation));
    KELNO_TRY_VOID(core::refuse_null_bytes("object", d.object));
    // The texts are already trimmed, so one made only of white space is refused as well.
    if (d.subject.empty() || d.relation.empty() || d.object.empty())
      return std::unexpected(core::KelnoError::validation(
          core::fill("facts[{}] needs a non-empty subject, relation, and object", {core::num_u(i)})));
    // The element must be an object by now, as anything else gave empty texts above. A confidence
    // of 3 ends as 1, while the string "0.9" is ignored and leaves 0.8.
    if (const core::Json* c = core::find_field(element, "confidence"); c != nullptr && c->is_number())
      d.confidence = c->get<double>();
    d.confidence = clamp_unit(d.confidence);
    drafts.push_back(std::move(d));
  }
  return drafts;
}

namespace {

// Why no write may store `draft` in `ns`; none when one may.
core::Result<std::optional<std::string>> unstorable(std::string_view ns, const FactDraft& draft) {
  // In an engine namespace the draft's content does not matter, so nothing is serialized.
  if (core::is_engine_namespace(ns)) {
    std::string why = "namespace ";
    core::append_quote_debug(why, ns);
    return std::optional(why + " holds the engine's own records, which no extracted fact becomes");
  }
  // The draft is serialized as the fact it would become, because the machinery check reads record
  // bytes. Confidence and the attach options are not set, so they play no part in the verdict.
  core::Fact fact(draft.subject, draft.relation, draft.object);
  fact.common().namespace_ = std::string(ns);
  KELNO_TRY(auto record, fact.serialize_dyn());
  if (auto machinery = machinery_record_in(record.bytes))
    return std::optional(host_write_refused(*machinery).payload());
  return std::optional<std::string>{};
}

}  // namespace

// An error while judging a draft fails the whole call; only a reason returned by unstorable turns
// into a warning.
core::Result<ScreenedDrafts> screen_extracted(std::string_view ns, std::vector<FactDraft> drafts) {
  ScreenedDrafts out;
  for (FactDraft& draft : drafts) {
    KELNO_TRY(auto why, unstorable(ns, draft));
    if (!why) {
      // Moved only once it is kept: the warning below still reads the texts of a refused draft.
      out.kept.push_back(std::move(draft));
      continue;
    }
    std::string warning = "extracted fact ";
    core::append_quote_debug(warning, draft.subject);
    warning.append(" ");
    core::append_quote_debug(warning, draft.relation);
    warning.append(" not stored: ").append(*why);
    out.warnings.push_back(std::move(warning));
  }
  return out;
}

core::Result<core::Hash> capture(Kelno& store, std::string_view ns, std::string_view content,
                                 const CaptureOptions& options) {
  KELNO_TRY(core::Event event, build_event(store, ns, content, options));
  return add(store, event);
}

core::Result<std::vector<core::Hash>> attach_facts(Kelno& store, std::string_view ns, const core::Hash& event,
                                                   const std::vector<FactDraft>& drafts,
                                                   const AttachOptions& options) {
  const std::string parent = event.to_hex();
  std::vector<core::Hash> out;
  out.reserve(drafts.size());
  for (const FactDraft& draft : drafts) {
    // Built one at a time, so a transform that fails on the third draft leaves the first two facts
    // stored. One draft gives exactly one fact, which makes front() valid here.
    KELNO_TRY(auto facts, build_facts(store, ns, parent, std::vector<FactDraft>{draft}, options));
    const core::AddableDyn* one[] = {&facts.front()};
    KELNO_TRY(auto hashes, add_batch_inner(store, one));
    out.push_back(hashes.front());
  }
  return out;
}

core::Result<Remembered> remember_known(Kelno& store, std::string_view ns, std::string_view content,
                                        const CaptureOptions& capture, const std::vector<FactDraft>& drafts,
                                        const AttachOptions& attach) {
  KELNO_TRY(core::Event event, build_event(store, ns, content, capture));
  // The time must be set before the event is serialized: the facts take this record's hash as
  // their parent, and a later change would leave them pointing at an address the stored event does
  // not have.
  event.common().created_at = now_ms();
  KELNO_TRY(auto record, event.serialize_dyn());
  AttachOptions stamped = attach;
  // Replaces any time the caller passed, so the event and its facts share one.
  stamped.created_at = event.common().created_at;
  KELNO_TRY(auto facts, build_facts(store, ns, record.hash.to_hex(), drafts, stamped));
  std::vector<const core::AddableDyn*> batch;
  batch.reserve(facts.size() + 1);
  // The event goes first because the hashes are read back by position: with three drafts, the
  // first of four hashes is the event's and the other three are the facts'.
  batch.push_back(&event);
  for (const core::Fact& f : facts) batch.push_back(&f);
  KELNO_TRY(auto hashes, add_batch_inner(store, batch));
  Remembered out{hashes.front(), {}};
  out.facts.assign(hashes.begin() + 1, hashes.end());
  return out;
}

core::Result<PendingRemember> capture_pending(Kelno& store, std::string_view ns, std::string_view content,
                                              const CaptureOptions& options) {
  // Checked up front, as the marker is written before add is reached.
  KELNO_TRY_VOID(store.check_writable("add a grain"));
  KELNO_TRY(core::Event event, build_event(store, ns, content, options));
  KELNO_TRY(std::string marker, pending_marker(event));
  KELNO_TRY(auto kept, store.meta_get(marker));
  std::optional<std::int64_t> at;
  // A kept value that does not parse leaves the time empty, so the marker is written anew as if
  // there had been none.
  if (kept) at = parse_epoch_ms(*kept);
  if (!at) {
    // The time is kept before the event is written, so that no crash can
    // leave an event its retry would not find.
    at = now_ms();
    KELNO_TRY_VOID(store.meta_put(marker, std::to_string(*at)));
  }
  // A call cut short at 1000 and retried at 5000 still stamps 1000, so the retry builds the same
  // event with the same hash.
  event.common().created_at = *at;
  KELNO_TRY(core::Hash hash, add(store, event));
  return PendingRemember{hash, *at, std::move(marker)};
}

core::Result<std::vector<core::Hash>> attach_pending(Kelno& store, std::string_view ns, const PendingRemember& pending,
                                                     const std::vector<FactDraft>& drafts, AttachOptions options) {
  options.created_at = pending.created_at;
  KELNO_TRY(auto hashes, attach_facts(store, ns, pending.event, drafts, options));
  // Reached only when every fact is stored; an earlier failure returns with the marker in place,
  // and a retry finds its time again. With no drafts the marker is removed straight away.
  KELNO_TRY_VOID(store.meta_delete(pending.marker));
  return hashes;
}

}  // namespace kelno::store
