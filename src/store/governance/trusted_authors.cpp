/*
 * Turns a host's JSON into a map of trusted keys plus a policy, and judges attestations against
 * it. from_json builds the document and set_trusted_authors puts it in the store, where the later
 * calls find it. check verifies one signature on the spot; verify_attestations has
 * verify_signatures do them all ahead and passes each outcome to judge, so both paths reach their
 * verdict by the same rules. The policy sways no verdict here: it is only stored and reported.
 */
#include "store/governance/trusted_authors.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <span>
#include <optional>
#include <thread>

#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/trim.hpp"
#include "core/usable_cores.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/start_thread.hpp"

namespace kelno::store {
namespace {

using core::KelnoError;
using core::Result;

KelnoError refused(std::string text) { return KelnoError::signing_key_invalid(std::move(text)); }
std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Signature checks are independent and dominate a memory's verification, so
// a long list is shared among a few threads, all joined before this
// returns. verified[i] is whether entry i is well-formed, names a trusted
// key and its signature verifies.
constexpr std::size_t kParallelFrom = 512;
// At most four threads share the work, counting the calling one.
constexpr std::size_t kMaxHelpers = 3;
constexpr std::size_t kChunk = 64;

std::vector<char> verify_signatures(const TrustedAuthors& trusted, std::span<const Result<Attestation>> listed) {
  const std::size_t n = listed.size();
  // Chars rather than vector<bool>, whose packed bits would make threads writing neighbouring
  // entries race on one word.
  std::vector<char> verified(n, 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each claim takes the next 64 indexes with one atomic add, so no entry is checked twice. With
    // n = 600 the claims begin at 0, 64 and so on up to 576, the last covering 576 to 599; a
    // thread that then draws 640 or more stops.
    for (std::size_t begin; (begin = next.fetch_add(kChunk)) < n;) {
      for (std::size_t i = begin; i < std::min(n, begin + kChunk); ++i) {
        // A malformed entry, an unknown key and a bad signature all leave 0; the caller tells them
        // apart afterwards.
        if (!listed[i]) continue;
        const VerifyKey* key = trusted.key_for(*listed[i]);
        verified[i] = key != nullptr && key->verify(listed[i]->attests, listed[i]->sig) ? 1 : 0;
      }
    }
  };
  std::vector<std::thread> helpers;
  if (n >= kParallelFrom) {
    const std::size_t wanted = core::helper_threads(core::usable_cores(), kMaxHelpers);
    // Reserved so that push_back need not allocate while a started thread is in hand: an exception
    // there would destroy a joinable thread, which terminates the process.
    helpers.reserve(wanted);
    // Fewer helpers, or none: this thread does the rest.
    while (helpers.size() < wanted) {
      std::optional<std::thread> helper = try_start_thread(store::start_thread, work);
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
  }
  work();
  // The helpers work on this function's locals, so they must end before it returns; joining also
  // makes their results visible here.
  for (std::thread& helper : helpers) helper.join();
  return verified;
}

}  // namespace

Result<AttestPolicy> parse_attest_policy(std::string_view text) {
  const std::string_view word = core::trim_white_space(text);
  if (word == "off") return AttestPolicy::Off;
  if (word == "verify") return AttestPolicy::Verify;
  if (word == "require") return AttestPolicy::Require;
  return std::unexpected(refused("policy must be off | verify | require, got " + core::quote_debug(word)));
}

std::string_view as_str(AttestPolicy policy) {
  switch (policy) {
    case AttestPolicy::Off: return "off";
    case AttestPolicy::Verify: return "verify";
    case AttestPolicy::Require: return "require";
  }
  return "off";
}

Result<TrustedAuthors> TrustedAuthors::from_json(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected(refused("trusted authors: " + parsed.error().to_string()));
  TrustedAuthors out;
  const core::Json& doc = *parsed;
  // Valid JSON that is no object, such as [], gives a document without keys and with the default
  // policy.
  if (!doc.is_object()) return out;
  // The version is optional. An integer such as 2 or -1 is refused, while 1.5 or the string "2" is
  // passed over as if absent.
  if (auto v = doc.find("version"); v != doc.end() && v->is_number_integer()) {
    const bool one = v->is_number_unsigned() ? v->get<std::uint64_t>() == 1 : v->get<std::int64_t>() == 1;
    const bool in_range = !v->is_number_unsigned() ||
                          v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!one && in_range) {
      return std::unexpected(refused("trusted authors: unsupported version " + v->dump() +
                                     " (this build reads version 1)"));
    }
  }
  if (auto keys = doc.find("keys"); keys != doc.end()) {
    if (!keys->is_object()) return std::unexpected(refused("trusted authors: \"keys\" must be an object"));
    // nlohmann keeps object members sorted by key bytes.
    for (const auto& [id, value] : keys->items()) {
      if (!value.is_string()) return std::unexpected(refused("trusted authors: key " + in_quotes(id) + " must be a hex string"));
      KELNO_TRY(auto bytes, parse_hex32("trusted authors key " + in_quotes(id), value.get_ref<const std::string&>()));
      PublicKey key{};
      std::copy(bytes.begin(), bytes.end(), key.begin());
      std::string why;
      if (!is_valid_public_key(key, why)) {
        return std::unexpected(refused("trusted authors key " + in_quotes(id) + ": not a valid Ed25519 public key: " + why));
      }
      // key_for looks keys up by id alone, so a key under a wrong id would be used for
      // attestations naming another key. The comparison is exact: the derived id is lower case, so
      // the same id with upper-case letters is refused.
      const std::string derived = key_id_of(key);
      if (derived != id) {
        return std::unexpected(refused("trusted authors: key " + in_quotes(id) +
                                       " is listed under the wrong id \xE2\x80\x94 its public key derives id " +
                                       in_quotes(derived)));
      }
      out.keys_.emplace(id, VerifyKey(key));
    }
  }
  // A policy that is no string is ignored and leaves Verify; a string outside the three words
  // fails the whole document.
  if (auto policy = doc.find("policy"); policy != doc.end() && policy->is_string()) {
    KELNO_TRY(out.policy, parse_attest_policy(policy->get_ref<const std::string&>()));
  }
  return out;
}

const VerifyKey* TrustedAuthors::key_for(const Attestation& a) const {
  if (a.alg != "ed25519") return nullptr;
  auto it = keys_.find(a.key_id);
  return it == keys_.end() ? nullptr : &it->second;
}

AuthorCheck TrustedAuthors::check(const Attestation& a) const {
  const VerifyKey* key = key_for(a);
  // A missing key is passed on as false; judge looks at the algorithm and key again to name the
  // real reason.
  return judge(a, key != nullptr && key->verify(a.attests, a.sig));
}

// The order decides the verdict: an attestation with a foreign algorithm and an unlisted key is
// invalid, not unknown, and an unlisted key is reported as such before the false signature result
// could make it look forged.
AuthorCheck TrustedAuthors::judge(const Attestation& a, bool signature_verifies) const {
  if (a.alg != "ed25519") return AuthorInvalid{"unsupported alg " + in_quotes(a.alg)};
  if (!keys_.contains(a.key_id)) return AuthorUnknownKey{};
  if (signature_verifies) return AuthorValid{};
  return AuthorInvalid{"signature by key " + a.key_id + " does not verify over " + a.attests.to_hex()};
}

Result<std::uint64_t> set_trusted_authors(Kelno& store, std::string_view json) {
  KELNO_TRY(auto doc, TrustedAuthors::from_json(json));
  // Counted before doc is moved into the store.
  const std::uint64_t n = doc.keys().size();
  store.trusted_authors() = std::make_shared<TrustedAuthors>(std::move(doc));
  return n;
}

void set_attest_policy(Kelno& store, AttestPolicy policy) {
  // Changes the installed object in place. A document installed later brings its own policy, so
  // this setting does not carry over.
  if (store.trusted_authors()) store.trusted_authors()->policy = policy;
}

Result<AttestReport> verify_attestations(Kelno& store) {
  AttestReport report;
  const TrustedAuthors* trusted = store.trusted_authors().get();
  if (trusted != nullptr) report.policy = std::string(as_str(trusted->policy));
  // Grains with at least one valid attestation; a set, so a grain attested by several keys counts
  // once.
  std::set<core::Hash> covered;
  KELNO_TRY(auto listed, all_attestations(store));
  const std::vector<char> verified =
      trusted != nullptr ? verify_signatures(*trusted, listed) : std::vector<char>(listed.size(), 0);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& entry = listed[i];
    ++report.attestations;
    // Malformed entries count as invalid even when no document is installed; well-formed ones then
    // all count as unknown keys.
    if (!entry) {
      ++report.attest_invalid;
      report.invalid.push_back(entry.error().to_string());
      continue;
    }
    if (trusted == nullptr) {
      ++report.attest_unknown_key;
      continue;
    }
    const AuthorCheck outcome = trusted->judge(*entry, verified[i] != 0);
    if (std::holds_alternative<AuthorUnknownKey>(outcome)) {
      ++report.attest_unknown_key;
    } else if (const auto* bad = std::get_if<AuthorInvalid>(&outcome)) {
      ++report.attest_invalid;
      report.invalid.push_back(entry->hash.to_hex() + ": " + bad->message);
    } else {
      // A valid signature does not show that the memory still holds the grain. An absent or empty
      // target makes the attestation orphaned, while a failed read ends the whole verification.
      KELNO_TRY(auto target, checked_blob_by_hash(store.db(), entry->attests));
      if (!target || target->empty()) {
        ++report.attest_orphaned;
      } else {
        covered.insert(entry->attests);
      }
    }
  }
  // Counts grains, not attestations, and so needs the finished set. Two valid attestations of
  // grain A and one of B, among attestable grains A, B and C, give attested 2 and unattested 1.
  KELNO_TRY(auto grains, attestable_grains(store));
  for (const AttestableGrain& g : grains) {
    if (covered.contains(g.hash)) {
      ++report.attested;
    } else {
      ++report.unattested;
    }
  }
  return report;
}

Result<bool> has_local_valid_attestation(Kelno& store, const core::Hash& hash) {
  const TrustedAuthors* trusted = store.trusted_authors().get();
  if (trusted == nullptr) return false;
  KELNO_TRY(auto relation, store.term_lookup("mg:attests"));
  KELNO_TRY(auto target, store.term_lookup(hash.to_hex()));
  // Triples refer to terms by id, so if either text has no id, no triple can link an attestation
  // to this hash.
  if (!relation || !target) return false;
  KELNO_TRY(auto rows, store.db().query("SELECT g.blob FROM triples t JOIN grains g ON g.seq = t.seq WHERE t.p = ?1 AND t.o = ?2",
                                        {*relation, *target}));
  for (const Row& row : rows) {
    auto bytes = row.blob(0);
    if (!bytes) continue;
    auto grain = core::deserialize_blob(std::span<const std::uint8_t>(*bytes));
    if (!grain) continue;
    auto parsed = parse_attestation(*grain);
    // Grains that fail to decode or parse, or yield no attestation, are passed over: one valid
    // attestation is enough, whatever the others are.
    if (!parsed || !*parsed) continue;
    if (std::holds_alternative<AuthorValid>(trusted->check(**parsed))) return true;
  }
  return false;
}

}  // namespace kelno::store
