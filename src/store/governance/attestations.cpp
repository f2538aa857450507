/*
 * Creates signed attestation observations for stored grains and reads them back. attest and
 * attest_all both write through attest_committed, which signs each eligible grain and adds the
 * results as one batch while the store's attesting flag is set; attestation_records builds the
 * same observations but hands them back serialized. A signer must be installed first: without one
 * the two builders return empty lists, while attest and attest_all refuse. Reading checks an
 * attestation's form only and does not verify its signature.
 */
#include "store/governance/attestations.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "core/grain/observation.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/hex.hpp"
#include "store/governance/signer.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/index_view.hpp"

namespace kelno::store {
namespace {

using core::KelnoError;
using core::Result;

constexpr std::string_view kAttestNs = "agent:attest";
constexpr std::size_t kAttestSlice = 256;

// `own` is the address of the attestation itself, not of the grain it attests.
KelnoError malformed(const core::Hash& own, const std::string& fault) {
  return KelnoError::attestation_invalid(own.to_hex() + ": " + fault);
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

Result<void> require_signer(Kelno& store) {
  if (!store.signer()) {
    return std::unexpected(KelnoError::signing_key_invalid("no signing key installed \xE2\x80\x94 set_signing_key first"));
  }
  return {};
}

// Sets the attesting flag for one batch add and clears it on every path.
class Attesting {
 public:
  // `was_` takes the old value in the initializer list, before the body sets the flag.
  explicit Attesting(Kelno& store) : store_(store), was_(store.attesting()) { store_.attesting() = true; }
  // Restores the earlier value instead of writing false, so a nested use leaves an outer one's
  // flag set.
  ~Attesting() { store_.attesting() = was_; }
  Attesting(const Attesting&) = delete;
  Attesting& operator=(const Attesting&) = delete;

 private:
  Kelno& store_;
  bool was_;
};

}  // namespace

// Leaving out the attestation namespace keeps attestations from being attested in turn, which
// would otherwise never end.
bool attestable_namespace(std::string_view ns) {
  return ns != "agent:authz" && ns != "agent:harness" && ns != kAttestNs;
}

// The result has two layers: nullopt means the grain is not an attestation at all, an inner error
// means it claims to be one but is malformed. The checks run in a fixed order and the first fault
// met is the one reported.
std::optional<Result<Attestation>> parse_attestation(const core::DeserializedGrain& grain) {
  if (grain.get_str("namespace") != std::optional<std::string_view>(kAttestNs) ||
      grain.get_str("observer_type") != std::optional<std::string_view>("attestation")) {
    return std::nullopt;
  }
  using R = Result<Attestation>;
  const core::Hash& own = grain.hash;
  const nlohmann::json* context = grain.find("context");
  if (context == nullptr) return R(std::unexpected(malformed(own, "attestation has no context")));
  // Gives nullptr alike for a context that is not an object, an absent key and a value that is not
  // a string, so "missing alg" also covers a numeric alg. The pointer leads into `grain` and lives
  // only as long as it does.
  auto text = [&](std::string_view key) -> const std::string* {
    if (!context->is_object()) return nullptr;
    auto it = context->find(key);
    return it != context->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* key_id = text("key_id");
  if (key_id == nullptr) return R(std::unexpected(malformed(own, "missing key_id")));
  const std::string* alg = text("alg");
  if (alg == nullptr) return R(std::unexpected(malformed(own, "missing alg")));
  const std::string* attests = text("attests");
  if (attests == nullptr) return R(std::unexpected(malformed(own, "missing attests")));
  if (attests->size() <= 6 || !attests->starts_with("sha256:")) {
    return R(std::unexpected(malformed(own, "attests " + in_quotes(*attests) + " is not sha256:<hex>")));
  }
  // Drops the seven characters of "sha256:". A bare prefix leaves an empty view, which from_hex is
  // left to judge.
  const std::string_view attested_hex = std::string_view(*attests).substr(7);
  auto target = core::Hash::from_hex(attested_hex);
  if (!target) return R(std::unexpected(malformed(own, "attests: " + target.error().to_string())));
  const std::string* sig_hex = text("sig");
  if (sig_hex == nullptr) return R(std::unexpected(malformed(own, "missing sig")));
  auto sig = core::decode_hex(*sig_hex);
  if (!sig) return R(std::unexpected(malformed(own, "sig: not hex: " + sig.error())));
  if (sig->size() != 64) {
    return R(std::unexpected(malformed(own, "sig: expected 64 bytes, got " + std::to_string(sig->size()))));
  }
  bool edge = false;
  if (const nlohmann::json* related = grain.find("related_to"); related != nullptr && related->is_array()) {
    for (const auto& entry : *related) {
      if (!entry.is_object()) continue;
      auto type = entry.find("relation_type");
      auto hash = entry.find("hash");
      // The edge is compared as text with the hex in "attests", not as decoded hashes, so the two
      // must agree in letter case as well.
      if (type != entry.end() && type->is_string() && *type == "mg:attests" && hash != entry.end() &&
          hash->is_string() && hash->get_ref<const std::string&>() == attested_hex) {
        edge = true;
        break;
      }
    }
  }
  if (!edge) {
    return R(std::unexpected(malformed(own, "related_to carries no mg:attests edge to " + std::string(attested_hex))));
  }
  return R(Attestation{*key_id, *alg, own, *target, std::move(*sig)});
}

// The outer error means the store could not be read; each inner error is one malformed
// attestation, which does not stop the listing. Rows without a blob, or whose blob does not
// deserialize, are passed over.
Result<std::vector<Result<Attestation>>> all_attestations(Kelno& store) {
  std::vector<Result<Attestation>> out;
  KELNO_TRY(auto ns, store.term_lookup(kAttestNs));
  // No term for the namespace means no row can carry it, so the list is empty.
  if (!ns) return out;
  KELNO_TRY(auto rows, store.db().query("SELECT blob FROM grains WHERE ns = ?1", {*ns}));
  for (const Row& row : rows) {
    auto bytes = row.blob(0);
    if (!bytes || bytes->empty()) continue;
    auto grain = core::deserialize_blob(std::span<const std::uint8_t>(*bytes));
    if (!grain) continue;
    if (auto parsed = parse_attestation(*grain)) out.push_back(std::move(*parsed));
  }
  return out;
}

// Reads the whole grains table and decodes each blob, because the namespace and creation time are
// taken from the grain itself. Unreadable rows are skipped; a grain without a namespace counts as
// "shared", one without created_at as 0.
Result<std::vector<AttestableGrain>> attestable_grains(Kelno& store) {
  std::vector<AttestableGrain> out;
  KELNO_TRY(auto rows, store.db().query("SELECT hash, blob FROM grains", {}));
  for (const Row& row : rows) {
    auto address = row.blob(0);
    auto bytes = row.blob(1);
    if (!address || address->size() < 32 || !bytes || bytes->empty()) continue;
    auto grain = core::deserialize_blob(std::span<const std::uint8_t>(*bytes));
    if (!grain) continue;
    std::string ns(grain->get_str("namespace").value_or("shared"));
    if (!attestable_namespace(ns)) continue;
    auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*address));
    if (!hash) continue;
    out.push_back({*hash, std::move(ns), grain->get_i64("created_at").value_or(0)});
  }
  return out;
}

Result<std::string> set_signing_key_hex(Kelno& store, std::string_view seed_hex) {
  KELNO_TRY(auto seed, parse_hex32("signing seed", seed_hex));
  auto signer = Signer::from_seed(seed);
  // Wiped before the signer is checked, so the seed is cleared on the failure path too.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!signer) return std::unexpected(std::move(signer).error());
  auto installed = std::make_shared<Signer>(std::move(*signer));
  // Taken before the move below, which leaves `installed` empty.
  std::string id = installed->key_id();
  store.signer() = std::move(installed);
  return id;
}

// Stores nothing. Reserved namespaces are left out, so the result can be shorter than `written`
// and must not be matched to it by index.
Result<std::vector<core::GrainRecord>> attestation_records(Kelno& store, std::span<const WrittenGrain> written) {
  std::vector<core::GrainRecord> out;
  const Signer* signer = store.signer().get();
  if (signer == nullptr) return out;
  for (const WrittenGrain& w : written) {
    if (!attestable_namespace(w.ns)) continue;
    KELNO_TRY(auto observation, signer->attestation_for(w.hash, w.created_at));
    KELNO_TRY(auto record, observation.serialize_dyn());
    out.push_back(std::move(record));
  }
  return out;
}

Result<std::vector<core::Hash>> attest_committed(Kelno& store, std::span<const WrittenGrain> written) {
  const Signer* signer = store.signer().get();
  std::vector<core::Hash> out;
  if (signer == nullptr || written.empty()) return out;
  std::vector<core::Observation> built;
  for (const WrittenGrain& w : written) {
    if (!attestable_namespace(w.ns)) continue;
    KELNO_TRY(auto observation, signer->attestation_for(w.hash, w.created_at));
    built.push_back(std::move(observation));
  }
  if (built.empty()) return out;
  // The batch holds pointers into `built`, so they are taken only once it has stopped growing; a
  // later push_back could move the elements.
  std::vector<const core::AddableDyn*> batch;
  batch.reserve(built.size());
  for (const auto& o : built) batch.push_back(&o);
  // Must outlive the add: the flag is restored only after add_batch_inner has returned.
  Attesting flag(store);
  return add_batch_inner(store, batch);
}

// Unlike attest_all, this does not look for an earlier attestation by the same key.
Result<core::Hash> attest(Kelno& store, const core::Hash& hash) {
  KELNO_TRY_VOID(store.check_writable("attest a grain"));
  KELNO_TRY_VOID(require_signer(store));
  KELNO_TRY(auto bytes, checked_blob_by_hash(store.db(), hash));
  if (!bytes || bytes->empty()) return std::unexpected(KelnoError::not_found(hash));
  KELNO_TRY(auto grain, core::deserialize_blob(std::span<const std::uint8_t>(*bytes)));
  const GrainView view = extract_view(grain);
  const std::string ns = view.namespace_;
  if (!attestable_namespace(ns)) {
    return std::unexpected(KelnoError::validation("grains in the reserved namespace " + in_quotes(ns) + " are not attested"));
  }
  const WrittenGrain one[] = {{hash, ns, grain.get_i64("created_at").value_or(0)}};
  KELNO_TRY(auto written, attest_committed(store, one));
  if (written.empty()) return std::unexpected(KelnoError::internal("attestation was not written"));
  return written.front();
}

// A grain counts as done only if a well-formed attestation names it under the current key id, so
// after a key change grains attested under the old key are queued again.
Result<AttestAllResult> attest_all(Kelno& store, const std::optional<std::string>& ns_prefix) {
  KELNO_TRY_VOID(store.check_writable("attest grains"));
  KELNO_TRY_VOID(require_signer(store));
  const std::string key_id = store.signer()->key_id();
  std::set<core::Hash> done;
  KELNO_TRY(auto listed, all_attestations(store));
  for (const auto& a : listed) {
    if (a && a->key_id == key_id) done.insert(a->attests);
  }
  AttestAllResult result;
  std::vector<WrittenGrain> queue;
  KELNO_TRY(auto grains, attestable_grains(store));
  for (AttestableGrain& g : grains) {
    // A plain text prefix: "team" also takes in "teams". Grains outside it are not counted as
    // skipped.
    if (ns_prefix && !g.ns.starts_with(*ns_prefix)) continue;
    if (done.contains(g.hash)) {
      ++result.skipped;
      continue;
    }
    queue.push_back({g.hash, std::move(g.ns), g.created_at});
  }
  // Bounds each batch: 600 queued grains go as 256, 256 and 88. An error in one slice ends the run
  // without returning the counts, and a rerun works out afresh what is already attested.
  for (std::size_t begin = 0; begin < queue.size(); begin += kAttestSlice) {
    const std::size_t end = std::min(queue.size(), begin + kAttestSlice);
    KELNO_TRY(auto written, attest_committed(store, std::span<const WrittenGrain>(queue).subspan(begin, end - begin)));
    result.attested += written.size();
  }
  return result;
}

}  // namespace kelno::store
