/*
 * Signs grain hashes with Ed25519 and checks such signatures. Signer::from_seed derives the public
 * key and key id from a 32-byte seed, sign covers a 48-byte message built from the hash, and
 * attestation_for wraps the signature in an observation. VerifyKey rebuilds the same message, so
 * both sides depend on message_for. is_valid_public_key stands apart and tests by big-number
 * arithmetic whether key bytes decode to a curve point.
 */
#include "store/governance/signer.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "core/crypto/sha256.hpp"
#include "core/grain/observation.hpp"
#include "core/text/hex.hpp"
#include "core/text/trim.hpp"

namespace kelno::store {
namespace {

using core::KelnoError;
using core::Result;

// Also given to the shared_ptr in Signer::from_seed, so the key is freed when its last owner goes.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The domain starts at byte 0, byte 15 is zero and the hash fills bytes 16 to 47. The domain must
// fit in the first 15 bytes to stay whole, and a change of layout makes existing signatures fail.
std::array<std::uint8_t, 48> message_for(const core::Hash& hash) {
  std::array<std::uint8_t, 48> m{};
  std::copy(kAttestDomain.begin(), kAttestDomain.end(), m.begin());
  m[15] = 0;
  std::copy(hash.bytes().begin(), hash.bytes().end(), m.begin() + 16);
  return m;
}

Bn bn() { return Bn(BN_new()); }

}  // namespace

std::string key_id_of(const PublicKey& key) {
  const auto digest = core::sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // The first 8 digest bytes give an id of 16 hex characters.
  return core::lower_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

Result<std::array<std::uint8_t, 32>> parse_hex32(std::string_view what, std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  auto bytes = core::decode_hex(trimmed);
  if (!bytes) return std::unexpected(KelnoError::signing_key_invalid(std::string(what) + ": not hex: " + bytes.error()));
  if (bytes->size() != 32) {
    return std::unexpected(KelnoError::signing_key_invalid(std::string(what) +
                                                           ": expected 32 bytes (64 hex characters), got " +
                                                           std::to_string(bytes->size())));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  // The decoded bytes may be a seed, so this heap copy is wiped before it is freed; the returned
  // array is left to the caller.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return out;
}

// Decodes the point as Ed25519 does: takes y and the sign of x from the bytes, forms x^2 = u / v
// from the curve equation and accepts the key when a square root exists. `why` is written just on
// failure.
bool is_valid_public_key(const PublicKey& key, std::string& why) {
  // y is the little-endian encoding with the top bit holding the sign of x.
  std::array<std::uint8_t, 32> be{};
  // BN_bin2bn reads big-endian, so the bytes are reversed; key[31], which holds the sign bit,
  // becomes be[0].
  for (std::size_t i = 0; i < 32; ++i) be[i] = key[31 - i];
  const bool x_odd = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn(), y = bn(), d = bn(), one = bn(), y2 = bn(), u = bn(), v = bn(), e = bn(), t = bn(), x = bn(),
     vx2 = bn(), neg_u = bn();
  if (!ctx || !p || !y || !d || !one || !y2 || !u || !v || !e || !t || !x || !vx2 || !neg_u) {
    why = "out of memory";
    return false;
  }
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_one(one.get());
  BN_bin2bn(be.data(), 32, y.get());
  // Keeps one encoding per y: without this, y = p would be taken as 0.
  if (BN_cmp(y.get(), p.get()) >= 0) {
    why = "y coordinate out of range";
    return false;
  }
  Bn num = bn(), den = bn();
  BN_set_word(num.get(), 121665);
  // p - 121665 stands for -121665 mod p and keeps the number positive.
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  // u = y^2 - 1, v = d y^2 + 1; x^2 = u / v.
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // Candidate root x = u v^3 (u v^7)^((p-5)/8).
  Bn v3 = bn(), v7 = bn();
  BN_mod_sqr(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(v3.get(), t.get(), v.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(v7.get(), t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), v7.get(), p.get(), ctx.get());
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 5);
  // p is 5 mod 8, so p - 5 divides by 8 and the shift loses nothing.
  BN_rshift(e.get(), e.get(), 3);
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get());
  BN_mod_sqr(vx2.get(), x.get(), p.get(), ctx.get());
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), p.get(), ctx.get());
  BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get());
  // If a root exists, v x^2 comes out as u or as -u; in the second case the root is x times the
  // square root of -1. Existence is all that is asked, so x is not corrected.
  const bool root = BN_cmp(vx2.get(), u.get()) == 0;
  const bool root_times_i = BN_cmp(vx2.get(), neg_u.get()) == 0;
  if (!root && !root_times_i) {
    why = "point is not on the curve";
    return false;
  }
  // u is zero when y is 1 or p - 1. Then x is 0, which has no negative, so a set sign bit encodes
  // nothing.
  if (BN_is_zero(u.get()) && x_odd) {
    why = "x is zero but its sign bit is set";
    return false;
  }
  return true;
}

// Loads the key for one check; a VerifyKey that is kept loads it once for many.
bool verify_attestation_signature(const PublicKey& key, const core::Hash& hash, std::span<const std::uint8_t> sig) {
  return VerifyKey(key).verify(hash, sig);
}

// A failed load raises nothing here: pkey_ stays null and verify answers false.
VerifyKey::VerifyKey(const PublicKey& key)
    : bytes_(key),
      pkey_(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), PkeyFree{}) {}

bool VerifyKey::verify(const core::Hash& hash, std::span<const std::uint8_t> sig) const {
  if (sig.size() != 64 || !pkey_) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally, so no digest is named and the message is passed whole in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1) return false;
  const auto message = message_for(hash);
  // Only 1 means a match; 0 and negative results both count as a failed check.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

Result<Signer> Signer::from_seed(const std::array<std::uint8_t, 32>& seed) {
  Signer s;
  // From here ~Signer wipes this copy on the error returns too; the caller's array is untouched.
  s.seed_ = seed;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, s.seed_.data(), s.seed_.size()));
  if (!pkey) return std::unexpected(KelnoError::crypto("Ed25519 key from seed failed"));
  std::size_t len = s.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), s.public_key_.data(), &len) != 1 || len != 32) {
    return std::unexpected(KelnoError::crypto("Ed25519 public key derivation failed"));
  }
  s.key_id_ = key_id_of(s.public_key_);
  s.pkey_ = std::shared_ptr<EVP_PKEY>(pkey.release(), PkeyFree{});
  return s;
}

// Moving an array copies it, so the source's seed is wiped by hand. The source is left with a null
// pkey_, and sign on it returns an error.
Signer::Signer(Signer&& other) noexcept
    : seed_(other.seed_),
      public_key_(other.public_key_),
      key_id_(std::move(other.key_id_)),
      pkey_(std::move(other.pkey_)) {
  OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

Signer::~Signer() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Result<Signature> Signer::sign(const core::Hash& hash) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1) {
    return std::unexpected(KelnoError::crypto("Ed25519 signing failed"));
  }
  const auto message = message_for(hash);
  Signature sig{};
  // `len` goes in as the buffer size and comes back as the bytes written, which must be the full
  // signature.
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return std::unexpected(KelnoError::crypto("Ed25519 signing failed"));
  }
  return sig;
}

Result<core::Observation> Signer::attestation_for(const core::Hash& hash, std::int64_t created_at_ms) const {
  // The signed message holds the domain and the hash, so one key gives one hash the same signature
  // whatever created_at_ms is.
  KELNO_TRY(Signature sig, sign(hash));
  const std::string hex = hash.to_hex();
  // The subject and `attests` carry the prefixed form, while the related_to link takes the bare
  // hex.
  const std::string attests = "sha256:" + hex;
  core::Observation o(key_id_, "attestation");
  o.subject = attests;
  o.common().namespace_ = "agent:attest";
  o.common().created_at = created_at_ms;
  o.common().context = nlohmann::json{{"alg", "ed25519"},
                                      {"attestation", true},
                                      {"attests", attests},
                                      {"domain", std::string(kAttestDomain)},
                                      {"key_id", key_id_},
                                      {"sig", core::lower_hex(std::span<const std::uint8_t>(sig))}};
  o.common().related_to.push_back(core::RelatedTo{hex, "mg:attests", std::nullopt});
  return o;
}

}  // namespace kelno::store
