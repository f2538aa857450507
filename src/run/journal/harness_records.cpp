/*
 * Turns what the broker did for a run, and the summaries of its folds, into observation grains.
 * Each writer has `observation` build the shared part, adds its own extras to the same map, and
 * hands the finished grain to `add_journal_record`, whose address or error it returns unchanged.
 * Everything that should be part of the record must be set before that last step. Optional values
 * that are absent leave their key out instead of storing null, so readers test for the key.
 */
#include "run/journal/harness_records.hpp"

#include "core/grain/observation.hpp"
#include "run/journal/journal_add.hpp"

namespace kelno::run::journal {
namespace {

// Builds an unstored grain, so the caller can still extend it. For run "r1" the subject is
// "run:r1" and the extra "run_id" is plain "r1". A writer that set "run_id" or "observation_kind"
// again would replace the value given here.
core::Observation observation(std::string_view run_id, std::string_view kind, std::string_view object,
                              std::string_view observer, std::string_view observer_type, std::int64_t created_at,
                              const std::optional<std::string>& harness_ns) {
  core::Observation obs{std::string(observer), std::string(observer_type)};
  obs.subject = "run:" + std::string(run_id);
  obs.object = std::string(object);
  obs.common().namespace_ = harness_namespace(harness_ns);
  obs.common().created_at = created_at;
  auto& extras = obs.common().extra_fields;
  extras.insert_or_assign("run_id", core::Json(std::string(run_id)));
  extras.insert_or_assign("observation_kind", core::Json(std::string(kind)));
  return obs;
}

// A caller that is itself named "connector" gives the same text as an empty one, so the stored
// record does not tell the two apart.
core::Json caller_of(const std::string& caller) { return core::Json(caller.empty() ? std::string("connector") : caller); }

}  // namespace

// The choice rests on whether a value is present: "lab" gives "agent:harness.lab", and no value
// gives the bare namespace. The dot is added here, so the caller passes the suffix without it.
std::string harness_namespace(const std::optional<std::string>& harness_ns) {
  return harness_ns ? "agent:harness." + *harness_ns : std::string("agent:harness");
}

// Records one exchange with its response. The destination is stored twice, as the grain's object
// and as an extra, and both come from the same field. Digest, size and status are written for
// every call, whether or not the response was kept as an artifact.
core::Result<core::Hash> write_egress_call(store::Kelno& store, std::string_view run_id, const broker::EgressCall& call,
                                           std::uint64_t seq, std::int64_t created_at, std::string_view observer,
                                           const std::optional<std::string>& harness_ns) {
  core::Observation obs =
      observation(run_id, "egress_call", call.destination, observer, "system", created_at, harness_ns);
  auto& extras = obs.common().extra_fields;
  extras.insert_or_assign("caller", caller_of(call.caller));
  extras.insert_or_assign("method", core::Json(call.method));
  extras.insert_or_assign("destination", core::Json(call.destination));
  extras.insert_or_assign("status", core::Json(static_cast<std::uint64_t>(call.status)));
  // Left out at 0, so a reader takes a missing key as no redirects; a call with 2 stores the
  // number 2.
  if (call.redirects != 0) extras.insert_or_assign("redirects", core::Json(static_cast<std::uint64_t>(call.redirects)));
  if (call.request_digest) extras.insert_or_assign("request_digest", core::Json(*call.request_digest));
  extras.insert_or_assign("response_digest", core::Json(call.response_digest));
  extras.insert_or_assign("response_bytes", core::Json(call.response_bytes));
  if (call.response_mime) extras.insert_or_assign("response_mime", core::Json(*call.response_mime));
  if (call.response_ref) extras.insert_or_assign("response_ref", core::Json(*call.response_ref));
  if (call.credential) extras.insert_or_assign("credential", core::Json(*call.credential));
  if (!call.headers.empty()) {
    core::Json headers = core::Json::object();
    // Headers become one JSON object keyed by name, so if a name came twice the later value would
    // replace the earlier one.
    for (const auto& [name, value] : call.headers) headers[name] = value;
    extras.insert_or_assign("headers", std::move(headers));
  }
  if (call.exchange) extras.insert_or_assign("exchange", core::Json(*call.exchange));
  extras.insert_or_assign("call_seq", core::Json(seq));
  // The reference repeats the digest, size and type already in the extras, taken from the same
  // fields, so the two descriptions of the artifact agree. Without a stored artifact there is
  // nothing to point to, and the extras alone describe the response.
  if (call.response_ref) {
    obs.common().content_refs.push_back(core::ContentRef{.uri = *call.response_ref,
                                                         .mime_type = call.response_mime,
                                                         .checksum = call.response_digest,
                                                         .size_bytes = call.response_bytes});
  }
  return add_journal_record(store, obs);
}

// Has no status or response fields, only what is known of the request. "exchange" is written
// unconditionally here, while a call or a refusal carries it only when it has one, so readers must
// test for it in those two.
core::Result<core::Hash> write_egress_attempt(store::Kelno& store, std::string_view run_id,
                                              const broker::EgressAttempt& attempt, std::uint64_t seq,
                                              std::int64_t created_at, std::string_view observer,
                                              const std::optional<std::string>& harness_ns) {
  core::Observation obs =
      observation(run_id, "egress_attempt", attempt.destination, observer, "system", created_at, harness_ns);
  auto& extras = obs.common().extra_fields;
  extras.insert_or_assign("caller", caller_of(attempt.caller));
  extras.insert_or_assign("method", core::Json(attempt.method));
  extras.insert_or_assign("destination", core::Json(attempt.destination));
  extras.insert_or_assign("exchange", core::Json(attempt.exchange));
  extras.insert_or_assign("attempt_seq", core::Json(seq));
  return add_journal_record(store, obs);
}

// Keeps the reason in place of a method or a response. The destination is again both object and
// extra.
core::Result<core::Hash> write_egress_refusal(store::Kelno& store, std::string_view run_id,
                                              const broker::EgressRefusal& refusal, std::optional<std::uint64_t> seq,
                                              std::int64_t created_at, std::string_view observer,
                                              const std::optional<std::string>& harness_ns) {
  core::Observation obs =
      observation(run_id, "egress_refusal", refusal.destination, observer, "system", created_at, harness_ns);
  auto& extras = obs.common().extra_fields;
  extras.insert_or_assign("caller", caller_of(refusal.caller));
  extras.insert_or_assign("destination", core::Json(refusal.destination));
  extras.insert_or_assign("reason", core::Json(refusal.reason));
  if (refusal.exchange) extras.insert_or_assign("exchange", core::Json(*refusal.exchange));
  // The test is for presence, not value: an ordinal of 0 is stored as 0, and only a refusal
  // without one lacks the key.
  if (seq) extras.insert_or_assign("refusal_seq", core::Json(*seq));
  return add_journal_record(store, obs);
}

// Two reads of one blob by the same caller at the same time differ in `seq` alone: with 3 and 4
// they stay two grains, while the same number for both would give one address. No content
// reference is added; the blob is named by the object and the "blob" extra.
core::Result<core::Hash> write_blob_read(store::Kelno& store, std::string_view run_id, const broker::BlobRead& read,
                                         std::uint64_t seq, std::int64_t created_at, std::string_view observer,
                                         const std::optional<std::string>& harness_ns) {
  core::Observation obs = observation(run_id, "blob_read", read.blob, observer, "system", created_at, harness_ns);
  auto& extras = obs.common().extra_fields;
  extras.insert_or_assign("caller", caller_of(read.caller));
  extras.insert_or_assign("blob", core::Json(read.blob));
  extras.insert_or_assign("bytes", core::Json(read.bytes));
  extras.insert_or_assign("read_seq", core::Json(seq));
  return add_journal_record(store, obs);
}

// The summary text itself is the grain's object, and the extras tie it to a place in the run. The
// run id comes from the parameter, not from `key`. There is no ordinal here, so a second call with
// identical arguments gives the address of the first record.
core::Result<core::Hash> write_fold_summary(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                            const run_core::JournalKey& key, const core::Hash& plan,
                                            std::string_view summary, std::int64_t created_at,
                                            std::string_view observer, const std::optional<std::string>& harness_ns) {
  core::Observation obs = observation(run_id, "fold_summary", summary, observer, "agent", created_at, harness_ns);
  auto& extras = obs.common().extra_fields;
  // Stored as hex text, the form in which a reader has to compare it with a plan's address.
  extras.insert_or_assign("plan_hash", core::Json(plan.to_hex()));
  extras.insert_or_assign("node", core::Json(key.node));
  extras.insert_or_assign("attempt", core::Json(static_cast<std::uint64_t>(key.attempt)));
  extras.insert_or_assign("effect_seq", core::Json(static_cast<std::uint64_t>(key.effect_seq)));
  // The grain lies in the harness namespace, so the run's own namespace has to be kept as a value
  // for a reader to get from the summary back to the run's records.
  extras.insert_or_assign("run_ns", core::Json(std::string(run_ns)));
  return add_journal_record(store, obs);
}

}  // namespace kelno::run::journal
