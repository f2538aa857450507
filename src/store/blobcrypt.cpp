/*
 * Encrypts a blob into one self-contained buffer and turns such a buffer back into plaintext. Both
 * directions give OpenSSL the cipher and key first, then the nonce, then the associated data, then
 * the body, and handle the tag around the final step. That order must stay the same on both sides,
 * and so must the associated data, or the tag will not match.
 */
#include "store/blobcrypt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace kelno::store::blobcrypt {
namespace {

constexpr std::uint8_t kMagic[9] = {'M', 'G', 'B', '-', 'B', 'L', 'O', 'B', '1'};
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
// 9 + 12 = 21 bytes; with the 16-byte tag this makes the 37 of kOverhead, which blob_len
// subtracts, so the sizes must change together.
constexpr std::size_t kHeader = 9 + kNonce;
// AES-GCM's limits: 2^36 - 32 bytes of plaintext, under 2^61 of AAD.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;
constexpr std::uint64_t kMaxAad = std::uint64_t{1} << 61;
// OpenSSL takes lengths as int; larger inputs are fed in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

KelnoError decrypt_failed() {
  return KelnoError::crypto("blob decryption failed \xE2\x80\x94 wrong key, or the blob was tampered with");
}

// A null `out` marks the input as associated data. For 2.5 GiB the pieces are 1, 1 and 0.5 GiB.
// GCM emits as many bytes as it takes in, so `done` serves as offset for both buffers and `len` is
// not needed. Empty input makes no call and succeeds.
template <class Update>
bool feed(Update update, EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const std::size_t piece = std::min(kChunk, n - done);
    int len = 0;
    if (update(ctx, out ? out + done : nullptr, &len, in + done, static_cast<int>(piece)) != 1) return false;
    done += piece;
  }
  return true;
}

}  // namespace

Result<Bytes> seal(const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) != 1)
    return std::unexpected(KelnoError::crypto("blob encryption failed"));
  Bytes out(kHeader + plaintext.size() + kTag);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  std::uint8_t* nonce = out.data() + 9;
  // A nonce repeated under one key breaks GCM, so a failed random source ends the seal.
  if (RAND_bytes(nonce, kNonce) != 1)
    return std::unexpected(KelnoError::crypto("blob nonce: the operating system's random source failed"));
  if (plaintext.size() > kMaxPlaintext || aad.size() >= kMaxAad)
    return std::unexpected(KelnoError::crypto("blob encryption failed"));
  int len = 0;
  // Null cipher and key arguments keep those set above. GCM's final step writes no bytes, so the
  // tag can go directly after the ciphertext.
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
      !feed(EVP_EncryptUpdate, ctx.get(), nullptr, aad.data(), aad.size()) ||
      !feed(EVP_EncryptUpdate, ctx.get(), out.data() + kHeader, plaintext.data(), plaintext.size()) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kHeader + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kHeader + plaintext.size()) != 1)
    return std::unexpected(KelnoError::crypto("blob encryption failed"));
  return out;
}

Result<Bytes> open(const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kHeader || std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0)
    return std::unexpected(KelnoError::crypto("not an encrypted blob"));
  // Keeps the unsigned subtraction below from wrapping: 36 bytes are refused, while 37 give n = 0,
  // a sealed empty blob.
  if (sealed.size() < kHeader + kTag) return std::unexpected(decrypt_failed());
  const std::size_t n = sealed.size() - kHeader - kTag;
  if (n > kMaxPlaintext || aad.size() >= kMaxAad) return std::unexpected(decrypt_failed());
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::uint8_t tag[kTag];
  std::memcpy(tag, sealed.data() + kHeader + n, kTag);
  Bytes out(n);
  int len = 0;
  // GCM's final step compares the tag in constant time; nothing is returned
  // before it passes.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, sealed.data() + 9) == 1 &&
                  feed(EVP_DecryptUpdate, ctx.get(), nullptr, aad.data(), aad.size()) &&
                  feed(EVP_DecryptUpdate, ctx.get(), out.data(), sealed.data() + kHeader, n) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) == 1;
  if (!ok) {
    // Decryption has by now possibly written unverified plaintext here, so it is wiped before the
    // buffer is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(decrypt_failed());
  }
  return out;
}

}  // namespace kelno::store::blobcrypt
