/*
 * Hashes a run of bytes word by word and turns the hash of a text into a fixed-width subject.
 * SipState mixes one 8-byte word at a time; siphash13_zero_keys feeds it the words and
 * unique_subject writes the result as hex.
 */
#include "loop_adapter/siphash.hpp"

#include <array>
#include <bit>
#include <vector>

namespace kelno::loop_adapter {
namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

// The first byte goes lowest whatever the host's byte order, so hashes agree between machines. n
// must be at most 8, as a shift by 64 or more is undefined.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash13_zero_keys(std::span<const std::uint8_t> bytes) {
  SipState s;  // keys zero: the initial words are the constants themselves
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.absorb(load_le(bytes.data() + i, 8));
  std::uint64_t last = load_le(bytes.data() + full, bytes.size() - full);
  // The tail is at most 7 bytes, so the top byte is free for the length. For 10 bytes, one full
  // word is absorbed, then 2 tail bytes with 10 in the top byte.
  last |= static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  s.absorb(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();  // three finalisation rounds
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string unique_subject(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0xFF);
  const std::uint64_t h = siphash13_zero_keys(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "w";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0xF]);
  return out;
}

}  // namespace kelno::loop_adapter
