#pragma once
// Observations of a run written to its harness namespace ("agent:harness",
// or "agent:harness.<harness_ns>"), where the journal loader, which reads the
// run namespace, does not see them. Each has the subject "run:<id>", the
// runner's identity as observer and the extras "run_id" and
// "observation_kind":
//
//   kind             observer  object       extras
//   egress_attempt   system    destination  caller, method, destination, exchange, attempt_seq
//   egress_call      system    destination  caller, method, destination, status, redirects (not 0),
//                                           request_digest?, response_digest, response_bytes,
//                                           response_mime?, response_ref?, credential?, headers (not empty),
//                                           exchange?, call_seq
//   egress_refusal   system    destination  caller, destination, reason, exchange?, refusal_seq?
//   blob_read        system    blob         caller, blob, bytes
//   fold_summary     agent     summary      plan_hash, node, attempt, effect_seq, run_ns
//
// An empty broker caller (the default token) is written "connector". A call
// whose response was stored as an artifact also carries a content reference
// to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "run/broker/records.hpp"
#include "run_core/journal_key.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

std::string harness_namespace(const std::optional<std::string>& harness_ns);

// `seq` is the record's position in the broker's list: two identical
// exchanges of one superstep share every other field and their time, and
// without it would collapse into one grain. Records of older memories carry
// no "call_seq" / "read_seq" / "refusal_seq", no "exchange" and no attempts;
// readers take them as they are. A refusal written for an attempt left
// open by a stopped driver has no ordinal: its "exchange" sets it apart.
core::Result<core::Hash> write_egress_call(store::Kelno& store, std::string_view run_id, const broker::EgressCall& call,
                                           std::uint64_t seq, std::int64_t created_at, std::string_view observer,
                                           const std::optional<std::string>& harness_ns);
core::Result<core::Hash> write_egress_attempt(store::Kelno& store, std::string_view run_id,
                                              const broker::EgressAttempt& attempt, std::uint64_t seq,
                                              std::int64_t created_at, std::string_view observer,
                                              const std::optional<std::string>& harness_ns);
core::Result<core::Hash> write_egress_refusal(store::Kelno& store, std::string_view run_id,
                                              const broker::EgressRefusal& refusal, std::optional<std::uint64_t> seq,
                                              std::int64_t created_at, std::string_view observer,
                                              const std::optional<std::string>& harness_ns);
core::Result<core::Hash> write_blob_read(store::Kelno& store, std::string_view run_id, const broker::BlobRead& read,
                                         std::uint64_t seq, std::int64_t created_at, std::string_view observer,
                                         const std::optional<std::string>& harness_ns);
core::Result<core::Hash> write_fold_summary(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                            const run_core::JournalKey& key, const core::Hash& plan,
                                            std::string_view summary, std::int64_t created_at,
                                            std::string_view observer, const std::optional<std::string>& harness_ns);

}  // namespace kelno::run::journal
