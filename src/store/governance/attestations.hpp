#pragma once
// Attestation grains: an observation in "agent:attest" carrying an Ed25519
// signature (by the handle's author key) over one grain's content address,
// linked to that grain by a "mg:attests" edge. Written with every write
// while a key is installed, on request for one grain, or for a whole memory.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/record/grain_record.hpp"
#include "core/result.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::store {

class Kelno;

// Audit records, run journals and attestations are never attested.
bool attestable_namespace(std::string_view ns);

struct Attestation {
  std::string key_id;
  std::string alg;  // not checked here
  core::Hash hash;  // the attestation grain's own address
  core::Hash attests;
  std::vector<std::uint8_t> sig;  // 64 bytes
};

// None: not an attestation. An error (CRY-E002 "<own hex>: <fault>"): an
// attestation that is malformed.
std::optional<core::Result<Attestation>> parse_attestation(const core::DeserializedGrain& grain);

// Every attestation grain of the memory, parsed, well-formed or not.
core::Result<std::vector<core::Result<Attestation>>> all_attestations(Kelno& store);

// One stored grain that may be attested: its address and namespace.
struct AttestableGrain {
  core::Hash hash;
  std::string ns;
  std::int64_t created_at = 0;
};
// Every stored grain outside the reserved namespaces, in row order. Rows
// with a short address, an empty blob or a blob that does not decode are
// skipped.
core::Result<std::vector<AttestableGrain>> attestable_grains(Kelno& store);

// Installs (replacing) the author key from 64 hex characters; returns its
// key id. A refused seed keeps the installed key.
core::Result<std::string> set_signing_key_hex(Kelno& store, std::string_view seed_hex);

// The serialized attestations of the attestable grains of `written` (none
// without a key), for a write to store in its own transaction.
core::Result<std::vector<core::GrainRecord>> attestation_records(Kelno& store, std::span<const WrittenGrain> written);

// Adds the attestations of grains already committed, in one batch; returns
// their addresses in input order.
core::Result<std::vector<core::Hash>> attest_committed(Kelno& store, std::span<const WrittenGrain> written);

// One stored grain; the attestation's address (the same one again when the
// key already attested it).
core::Result<core::Hash> attest(Kelno& store, const core::Hash& hash);

struct AttestAllResult {
  std::uint64_t attested = 0;
  std::uint64_t skipped = 0;
};
// Every attestable grain (of namespaces starting with the prefix, when one
// is given) not yet attested by the installed key, 256 per transaction.
core::Result<AttestAllResult> attest_all(Kelno& store, const std::optional<std::string>& ns_prefix);

}  // namespace kelno::store
