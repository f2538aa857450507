#pragma once
// A sealed memory's file and log read in the clear, page by page, with its
// key: what anyone who holds the key could read of them, free pages and
// frames the engine no longer counts included. A test that an erased
// person's bytes are gone looks here, since the stored bytes are
// ciphertext whatever they hold.
//
// The page layout is the page cipher's (store/page_vfs.hpp): the body, a
// nonce and a tag; the associated data the page number and the role byte,
// and in a log bound to its frames also the frame's index and the salts its
// header carries. A page that opens under none of these is not counted.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/page_vfs.hpp"
#include "store/secret_key.hpp"
#include "store_test_util.hpp"

namespace kelno::store::testing {

namespace sealed_pages_detail {

constexpr std::size_t kPage = pagevfs::kPageSize;
constexpr std::size_t kBody = kPage - pagevfs::kReserve;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kLogHeader = 32;
constexpr std::size_t kFrameHeader = 24;
constexpr std::uint8_t kMemoryRole = 1;
constexpr std::uint8_t kLogBit = 0x40;

inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The body of the sealed page `in` opened under `aad`, appended to `out`;
// false when it does not authenticate.
inline bool open_into(const SecretKey& key, const std::uint8_t* in, const std::string& aad, std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string body(kBody, '\0');
  auto* clear = reinterpret_cast<std::uint8_t*>(body.data());
  int len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), in + kBody) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), clear, &len, in, static_cast<int>(kBody)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(in + kBody + kNonce)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), clear + len, &len) == 1;
  if (ok) out += body;
  return ok;
}

inline std::string place(std::uint32_t pgno, std::uint8_t role) {
  std::string aad(5, '\0');
  for (int i = 0; i < 4; ++i) aad[static_cast<std::size_t>(i)] = static_cast<char>(pgno >> (8 * i));
  aad[4] = static_cast<char>(role);
  return aad;
}

}  // namespace sealed_pages_detail

// Every page of the sealed memory file at `path` that opens under `key`, in
// the clear, one after the other.
inline std::string open_sealed_file(const std::string& path, const SecretKey& key) {
  namespace d = sealed_pages_detail;
  const std::string bytes = read_file(path);
  std::string clear;
  for (std::size_t at = 0; at + d::kPage <= bytes.size(); at += d::kPage) {
    const auto pgno = static_cast<std::uint32_t>(at / d::kPage + 1);
    (void)d::open_into(key, reinterpret_cast<const std::uint8_t*>(bytes.data() + at), d::place(pgno, d::kMemoryRole),
                       clear);
  }
  return clear;
}

// Every frame's page of the sealed log at `path` that opens under `key`,
// bound to its frame's place under the salts it carries, or unbound.
inline std::string open_sealed_log(const std::string& path, const SecretKey& key) {
  namespace d = sealed_pages_detail;
  const std::string bytes = read_file(path);
  std::string clear;
  constexpr std::size_t kFrame = d::kFrameHeader + d::kPage;
  for (std::size_t at = d::kLogHeader, frame = 0; at + kFrame <= bytes.size(); at += kFrame, ++frame) {
    const auto* head = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
    const std::string unbound = d::place(d::be32(head), d::kMemoryRole | d::kLogBit);
    std::string bound = unbound;
    for (int i = 0; i < 8; ++i) bound += static_cast<char>(static_cast<std::uint64_t>(frame) >> (56 - 8 * i));
    bound.append(reinterpret_cast<const char*>(head + 8), 8);
    const std::uint8_t* page = head + d::kFrameHeader;
    if (!d::open_into(key, page, bound, clear)) (void)d::open_into(key, page, unbound, clear);
  }
  return clear;
}

// What anyone who holds the memory's key (none for a plain memory) could
// read of the file at `path`, lower-cased: its bytes, and for a sealed
// memory's file or log also their pages in the clear.
inline std::string readable_text(const std::string& path, const std::optional<SecretKey>& key) {
  std::string data = read_file(path);
  if (key && path.ends_with(".db")) data += open_sealed_file(path, *key);
  if (key && path.ends_with(".db-wal")) data += open_sealed_log(path, *key);
  std::transform(data.begin(), data.end(), data.begin(), [](unsigned char c) { return std::tolower(c); });
  return data;
}

}  // namespace kelno::store::testing
