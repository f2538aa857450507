#pragma once
// A 32-byte key that wipes itself. Keys live only in memory; every copy is
// an object of this type so that no copy outlives its use unwiped.
#include <array>
#include <cstdint>
#include <span>

namespace kelno::store {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(const Bytes& bytes) : bytes_(bytes) {}
  explicit SecretKey(std::span<const std::uint8_t, kSize> bytes);
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey() { wipe(); }

  const Bytes& bytes() const { return bytes_; }
  Bytes& mutable_bytes() { return bytes_; }
  std::span<const std::uint8_t, kSize> span() const { return bytes_; }
  void wipe();

  friend bool operator==(const SecretKey&, const SecretKey&) = default;

 private:
  Bytes bytes_;
};

// Overwrites memory in a way the compiler may not drop.
void wipe_bytes(void* data, std::size_t size);

}  // namespace kelno::store
