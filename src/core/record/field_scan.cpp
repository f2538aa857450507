/*
 * Reads the top-level entries of a record in place, without building a field map. FieldScan::read
 * has record_body check the framing first, and the pointer walks that follow depend on it, because
 * they test no bounds themselves. Each top-level value is stepped over once and remembered as a
 * pointer to its marker byte; get_str and get_i64 interpret it only when asked. Names and texts
 * can be views into the record, so its bytes must outlive the scan.
 */
#include "core/record/field_scan.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "core/record/big_endian.hpp"
#include "core/record/field_map.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {

// Text that is not UTF-8 reads as empty, as in the decode.
std::string_view utf8_or_empty(const std::uint8_t* p, std::uint64_t n) {
  const std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  return is_valid_utf8(s) ? s : std::string_view{};
}

// A text at `p` (its marker first): its bytes start at `body`, `n` long.
bool text_at(const std::uint8_t* p, const std::uint8_t*& body, std::uint64_t& n) {
  const std::uint8_t m = *p;
  if (m >= 0xA0 && m <= 0xBF) {
    body = p + 1;
    // The low five bits are the length: 0xA3 is followed by 3 bytes of text.
    n = m & 0x1F;
    return true;
  }
  if (m == 0xD9 || m == 0xDA || m == 0xDB) {
    const int width = m == 0xD9 ? 1 : m == 0xDA ? 2 : 4;
    // The length sits between marker and text: DA 01 00 gives n = 256 and a body that starts three
    // bytes after p.
    n = load_big_endian(p + 1, width);
    body = p + 1 + width;
    return true;
  }
  return false;
}

// Steps over one value the shape guard has passed, false wherever the
// decode would fail on it. The guard bounds the depth, so the recursion too.
bool skip_packed_value(const std::uint8_t*& p) {
  const std::uint8_t m = *p++;
  if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) return true;
  std::uint64_t count = 0;
  bool is_map = false;
  if (m >= 0xA0 && m <= 0xBF) {
    p += m & 0x1F;
    return true;
  }
  if (m >= 0x90 && m <= 0x9F) {
    count = m & 0x0F;
  } else if (m >= 0x80 && m <= 0x8F) {
    count = m & 0x0F;
    is_map = true;
  } else {
    switch (m) {
      case 0xCC: case 0xD0: p += 1; return true;
      case 0xCD: case 0xD1: p += 2; return true;
      case 0xCE: case 0xD2: p += 4; return true;
      case 0xCF: case 0xD3: p += 8; return true;
      case 0xCA: {
        // Floats are the one scalar whose content matters to the walk, since the decode refuses
        // NaN and infinity.
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(load_big_endian(p, 4)));
        p += 4;
        return std::isfinite(f);
      }
      case 0xCB: {
        const double f = std::bit_cast<double>(load_big_endian(p, 8));
        p += 8;
        return std::isfinite(f);
      }
      // p is at the length field here: after C4 03 it moves by 1 + 3, past the length and the
      // three bytes.
      case 0xD9: case 0xC4: p += 1 + load_big_endian(p, 1); return true;
      case 0xDA: case 0xC5: p += 2 + load_big_endian(p, 2); return true;
      case 0xDB: case 0xC6: p += 4 + load_big_endian(p, 4); return true;
      case 0xDC: count = load_big_endian(p, 2); p += 2; break;
      case 0xDD: count = load_big_endian(p, 4); p += 4; break;
      case 0xDE: count = load_big_endian(p, 2); p += 2; is_map = true; break;
      case 0xDF: count = load_big_endian(p, 4); p += 4; is_map = true; break;
      default: return false;  // extension values and the unused marker
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (is_map) {
      const std::uint8_t* body = nullptr;
      std::uint64_t n = 0;
      // A map's count is in pairs, so each turn takes a key before the value; a key that is not
      // text ends the walk at any depth.
      if (!text_at(p, body, n)) return false;
      p = body + n;
    }
    if (!skip_packed_value(p)) return false;
  }
  return true;
}

// The decode turns a binary into hexadecimal text, which no view of the record can supply, so read
// declines one at the top level. Binaries nested deeper are merely stepped over.
bool is_binary_marker(std::uint8_t m) { return m == 0xC4 || m == 0xC5 || m == 0xC6; }

}  // namespace

std::optional<FieldScan> FieldScan::read(std::span<const std::uint8_t> bytes) {
  auto body = record_body(bytes);
  if (!body) return std::nullopt;
  const std::uint8_t* p = body->payload.data();
  const std::uint8_t m = *p++;
  std::uint64_t n = 0;
  if (m >= 0x80 && m <= 0x8F) {
    n = m & 0x0F;
  } else if (m == 0xDE || m == 0xDF) {
    const int width = m == 0xDE ? 2 : 4;
    n = load_big_endian(p, width);
    p += width;
  } else {
    return std::nullopt;
  }
  // entries_ has a fixed size, so the count is tested before the loop writes to it. Repeated keys
  // count separately: 33 entries under one name are declined.
  if (n > kMaxEntries) return std::nullopt;
  FieldScan out;
  out.type_ = body->grain_type;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* key = nullptr;
    std::uint64_t key_len = 0;
    if (!text_at(p, key, key_len)) return std::nullopt;
    p = key + key_len;
    const std::uint8_t* value = p;
    // The marker is tested first because skip_packed_value moves p; value keeps the start of the
    // entry.
    if (is_binary_marker(*value) || !skip_packed_value(p)) return std::nullopt;
    // The short and the full form of a key become one name here. Repeats stay in entries_ and are
    // settled by find.
    out.entries_[out.count_++] = Entry{expand_field(utf8_or_empty(key, key_len)), value};
  }
  return out;
}

const std::uint8_t* FieldScan::find(std::string_view name) const {
  // From the back: the later of repeated keys is the one the decode keeps.
  for (std::size_t i = count_; i > 0; --i) {
    // i runs from count_ down to 1 and i - 1 is the index, so the unsigned counter never wraps.
    if (entries_[i - 1].name == name) return entries_[i - 1].value;
  }
  return nullptr;
}

std::optional<std::string_view> FieldScan::get_str(std::string_view name) const {
  const std::uint8_t* v = find(name);
  const std::uint8_t* body = nullptr;
  std::uint64_t n = 0;
  // A missing entry and one that is not text both give nullopt, while ill-formed text gives a
  // present but empty view.
  if (v == nullptr || !text_at(v, body, n)) return std::nullopt;
  return utf8_or_empty(body, n);
}

std::optional<std::int64_t> FieldScan::get_i64(std::string_view name) const {
  const std::uint8_t* v = find(name);
  if (v == nullptr) return std::nullopt;
  const std::uint8_t m = *v;
  if (m <= 0x7F) return static_cast<std::int64_t>(m);
  // The marker is itself the two's complement byte: 0xFF is -1 and 0xE0 is -32.
  if (m >= 0xE0) return static_cast<std::int64_t>(static_cast<std::int8_t>(m));
  switch (m) {
    case 0xCC: return static_cast<std::int64_t>(load_big_endian(v + 1, 1));
    case 0xCD: return static_cast<std::int64_t>(load_big_endian(v + 1, 2));
    case 0xCE: return static_cast<std::int64_t>(load_big_endian(v + 1, 4));
    case 0xCF: {
      const std::uint64_t u = load_big_endian(v + 1, 8);
      // A value above 2^63 - 1 has no int64_t form, and the cast would make it negative.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    // The narrow cast restores the sign: D0 FF loads as 255, becomes -1 as int8_t and stays -1
    // when widened.
    case 0xD0: return static_cast<std::int8_t>(load_big_endian(v + 1, 1));
    case 0xD1: return static_cast<std::int16_t>(load_big_endian(v + 1, 2));
    case 0xD2: return static_cast<std::int32_t>(load_big_endian(v + 1, 4));
    case 0xD3: return static_cast<std::int64_t>(load_big_endian(v + 1, 8));
    default: return std::nullopt;
  }
}

}  // namespace kelno::core
