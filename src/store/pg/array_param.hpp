#pragma once
// Parameters and COPY rows in PostgreSQL's binary formats, built by hand
// for statements that carry a whole batch in a few parameters.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "store/pg/binds.hpp"

namespace kelno::store::pg {

inline void put_be32(std::string& out, std::uint32_t v) { append_big_endian(out, v); }
inline void put_be64(std::string& out, std::int64_t v) { append_big_endian(out, v); }

// A one-dimensional array parameter in the binary format: dimensions,
// whether any element is NULL, the element type, then each element's
// length and bytes.
class ArrayParam {
 public:
  explicit ArrayParam(Oid element) : element_(element) {}
  void add(std::optional<std::int64_t> v) {
    if (!v) return add_null();
    put_be32(body_, 8);
    put_be64(body_, *v);
    ++count_;
  }
  void add(std::span<const std::uint8_t> bytes) {
    put_be32(body_, static_cast<std::uint32_t>(bytes.size()));
    body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ++count_;
  }
  void add(const std::optional<std::string>& text) {
    if (!text) return add_null();
    add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  }
  std::string finish() const {
    std::string out;
    out.reserve(20 + body_.size());
    for (std::uint32_t v : {1u, nulls_ ? 1u : 0u, static_cast<std::uint32_t>(element_),
                            static_cast<std::uint32_t>(count_), 1u})
      put_be32(out, v);
    return out + body_;
  }

 private:
  void add_null() {
    put_be32(body_, 0xFFFFFFFFu);
    nulls_ = true;
    ++count_;
  }
  Oid element_;
  std::size_t count_ = 0;
  bool nulls_ = false;
  std::string body_;
};

// The array type of each element type used here.
constexpr Oid array_of(Oid element) {
  if (element == kInt8Oid) return 1016;
  if (element == kTextOid) return 1009;
  return 1001;  // bytea
}

}  // namespace kelno::store::pg
