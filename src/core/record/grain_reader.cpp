/*
 * Checks a record's framing and decodes its body with short keys expanded. framed tests the header
 * bytes and runs guard_shape over the payload, and the decoders run only on what it accepts, since
 * they test no bounds themselves. Decoder builds JSON values for deserialize_blob, while
 * TextDecoder writes the same content directly as sorted JSON text for append_fields_json. Both
 * choose key tables through the same ExpansionContext functions, so a change in how one reads a
 * value must be matched in the other and in FieldScan, which answers for the same entries.
 */
#include "core/record/grain_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/json/float_format.hpp"
#include "core/json/json_writer.hpp"
#include "core/record/big_endian.hpp"
#include "core/record/field_map.hpp"
#include "core/record/grain_record.hpp"
#include "core/text/hex.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {

// Slots in the guard's stack. One belongs to the payload as a whole, so at most 255 containers can
// be nested.
constexpr std::size_t kMaxStack = 256;

KelnoError fmt(std::string message) { return KelnoError::format(std::move(message)); }

std::string hex_byte(std::uint8_t b) {
  char buf[8];
  // %x does not pad: byte 7 prints as 0x7. The longest result, 0xff, needs five chars with its
  // terminator.
  std::snprintf(buf, sizeof buf, "0x%x", b);
  return buf;
}

// The guard proper; on success, the position just after the top-level value.
Result<std::size_t> guard_shape(std::span<const std::uint8_t> payload) {
  // Walks the payload with its own stack instead of recursion, so deep nesting cannot exhaust the
  // call stack. stack[i] is the number of values still to come at level i. For 81 A1 61 05 the map
  // pushes 2, the key moves p from 1 to 3, the integer moves it to 4, both levels run out and 4 is
  // returned.
  const std::size_t len = payload.size();
  const std::uint8_t* d = payload.data();
  std::array<std::uint64_t, kMaxStack> stack{};
  std::size_t depth = 1;
  stack[0] = 1;
  std::size_t p = 0;

  auto truncated = [] { return std::unexpected(fmt("truncated msgpack payload")); };

  for (;;) {
    while (depth > 0 && stack[depth - 1] == 0) --depth;
    // Bytes may remain after p; judging them is left to the caller.
    if (depth == 0) return p;
    // The value is counted off before it is read, so a container's slot in its parent is already
    // settled when its own level is pushed.
    --stack[depth - 1];
    if (p >= len) return truncated();

    const std::uint8_t m = d[p];
    const std::size_t left = len - p;
    // A scalar, string, binary or extension of `size` bytes in all.
    auto skip = [&](std::uint64_t size) -> bool {
      // The size is compared with what is left rather than added to p, so a huge declared length
      // cannot wrap the position.
      if (size > left) return false;
      p += static_cast<std::size_t>(size);
      return true;
    };
    // A length or count field of `width` bytes after the marker.
    auto field = [&](int width, std::uint64_t& out) -> bool {
      // The + 1 is the marker, which p still points at.
      if (static_cast<std::size_t>(width) + 1 > left) return false;
      out = load_big_endian(d + p + 1, width);
      return true;
    };
    std::uint64_t count = 0;
    int header = 0;
    bool container = false;

    if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) {
      p += 1;
      continue;
    }
    // The one marker that MessagePack never assigns.
    if (m == 0xC1) return std::unexpected(fmt("msgpack invalid marker 0xc1"));
    if (m >= 0xA0 && m <= 0xBF) {
      if (!skip(1 + static_cast<std::uint64_t>(m & 0x1F))) return truncated();
      continue;
    }
    if (m >= 0x90 && m <= 0x9F) {
      count = m & 0x0F;
      header = 1;
      container = true;
    } else if (m >= 0x80 && m <= 0x8F) {
      // Counted in values, not pairs, so a map of 3 pushes 6. That a key is text is not tested
      // here; the decoders test it.
      count = 2 * static_cast<std::uint64_t>(m & 0x0F);
      header = 1;
      container = true;
    } else {
      switch (m) {
        case 0xD9: case 0xC4:
        case 0xDA: case 0xC5:
        case 0xDB: case 0xC6: {
          const int width = (m == 0xD9 || m == 0xC4) ? 1 : (m == 0xDA || m == 0xC5) ? 2 : 4;
          std::uint64_t n = 0;
          // field runs first because skip needs n. For DA 01 00, n is 256 and the whole value
          // takes 1 + 2 + 256 bytes.
          if (!field(width, n) || !skip(1 + static_cast<std::uint64_t>(width) + n)) return truncated();
          continue;
        }
        case 0xC7: case 0xC8: case 0xC9: {
          const int width = m == 0xC7 ? 1 : m == 0xC8 ? 2 : 4;
          std::uint64_t n = 0;
          // Extensions carry a type byte besides marker and length, hence 2 and not 1. They pass
          // the guard when well framed, and the decoders refuse them.
          if (!field(width, n) || !skip(2 + static_cast<std::uint64_t>(width) + n)) return truncated();
          continue;
        }
        case 0xCC: case 0xD0: if (!skip(2)) return truncated(); continue;
        case 0xCD: case 0xD1: case 0xD4: if (!skip(3)) return truncated(); continue;
        case 0xD5: if (!skip(4)) return truncated(); continue;
        case 0xCA: case 0xCE: case 0xD2: if (!skip(5)) return truncated(); continue;
        case 0xD6: if (!skip(6)) return truncated(); continue;
        case 0xCB: case 0xCF: case 0xD3: if (!skip(9)) return truncated(); continue;
        case 0xD7: if (!skip(10)) return truncated(); continue;
        // The fixed extensions 0xD4 to 0xD8 hold 1, 2, 4, 8 or 16 data bytes after marker and
        // type, so this one takes 18 in all.
        case 0xD8: if (!skip(18)) return truncated(); continue;
        case 0xDC: case 0xDE:
          if (!field(2, count)) return truncated();
          header = 3;
          container = true;
          // count is 64 bits wide, so doubling even a full 32-bit pair count cannot overflow.
          if (m == 0xDE) count *= 2;
          break;
        case 0xDD: case 0xDF:
          if (!field(4, count)) return truncated();
          header = 5;
          container = true;
          if (m == 0xDF) count *= 2;
          break;
        default: return truncated();  // every marker is covered above
      }
    }
    if (container) {
      // p has to pass the header before the count is compared with the bytes that remain.
      p += static_cast<std::size_t>(header);
      if (depth >= kMaxStack) return std::unexpected(fmt("msgpack nesting too deep"));
      // A value takes at least one byte, so a count above the bytes left cannot be met. DD FF FF
      // FF FF at the end of a payload fails here at once. The decoders also reserve memory by
      // these counts and depend on this bound.
      if (count > len - p) return std::unexpected(fmt("msgpack container length exceeds payload"));
      stack[depth++] = count;
    }
  }
}

// Where a value stands, which decides the key table for its maps. The List members mark an array
// whose elements take the matching Record member, and Plain leaves keys as they are.
enum class ExpansionContext {
  TopLevel,
  ContextObject,
  Plain,
  EdgeList,
  EdgeRecord,
  LinkList,
  LinkRecord,
  ContentRefList,
  ContentRefRecord,
};

// Moves from a list to its records. In an array under any other context the elements are Plain, so
// objects listed inside a context object keep their keys as stored.
ExpansionContext element_context(ExpansionContext c) {
  switch (c) {
    case ExpansionContext::EdgeList: return ExpansionContext::EdgeRecord;
    case ExpansionContext::LinkList: return ExpansionContext::LinkRecord;
    case ExpansionContext::ContentRefList: return ExpansionContext::ContentRefRecord;
    default: return ExpansionContext::Plain;
  }
}

// The result may be a view of key itself, so key has to outlive it. A map found where a list was
// expected, such as one directly under "edges", falls to the default and is not expanded.
std::string_view expand_key(ExpansionContext c, std::string_view key) {
  switch (c) {
    case ExpansionContext::TopLevel: return expand_field(key);
    case ExpansionContext::ContextObject: return expand_context_field(key);
    case ExpansionContext::EdgeRecord: return expand_workflow_edge_field(key);
    case ExpansionContext::LinkRecord: return expand_related_to_field(key);
    case ExpansionContext::ContentRefRecord: return expand_content_ref_field(key);
    default: return key;
  }
}

// Context of a top-level value, chosen by its expanded key alone.
ExpansionContext value_context(ExpansionContext c, std::string_view expanded_key) {
  // Special handling starts only at the top level. An "edges" key inside a context object or a
  // nested record gets no edge table.
  if (c != ExpansionContext::TopLevel) return ExpansionContext::Plain;
  if (expanded_key == "edges") return ExpansionContext::EdgeList;
  if (expanded_key == "config" || expanded_key == "context" || expanded_key == "common_context") {
    return ExpansionContext::ContextObject;
  }
  if (expanded_key == "related_to") return ExpansionContext::LinkList;
  if (expanded_key == "content_refs") return ExpansionContext::ContentRefList;
  return ExpansionContext::Plain;
}

// Decodes one value already checked by the guard, straight into JSON with
// keys expanded. Depth is bounded by the guard (at most 256 levels), so the
// recursion is too.
class Decoder {
 public:
  // Only the pointer is kept: guard_shape must have accepted this same payload, as nothing below
  // checks for its end.
  explicit Decoder(std::span<const std::uint8_t> payload) : d_(payload.data()) {}

  std::uint8_t peek() const { return d_[p_]; }

  // Reads the marker, then the content, leaving p_ just after the value. The context matters only
  // to arrays and maps.
  Result<nlohmann::json> value(ExpansionContext c) {
    const std::uint8_t m = d_[p_++];
    if (m <= 0x7F) return nlohmann::json(static_cast<std::uint64_t>(m));
    // The cast to int8_t comes first: 0xFE is 254 unsigned and -2 as int8_t.
    if (m >= 0xE0) return nlohmann::json(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    if (m >= 0xA0 && m <= 0xBF) return text(m & 0x1F);
    if (m >= 0x90 && m <= 0x9F) return array(m & 0x0F, c);
    if (m >= 0x80 && m <= 0x8F) return map(m & 0x0F, c);
    switch (m) {
      case 0xC0: return nlohmann::json(nullptr);
      case 0xC2: return nlohmann::json(false);
      case 0xC3: return nlohmann::json(true);
      case 0xCC: return nlohmann::json(take(1));
      case 0xCD: return nlohmann::json(take(2));
      case 0xCE: return nlohmann::json(take(4));
      case 0xCF: return nlohmann::json(take(8));
      case 0xD0: return signed_json(static_cast<std::int8_t>(take(1)));
      // Narrowing restores the sign before widening: D1 FF FE loads as 65534, which is -2 as
      // int16_t.
      case 0xD1: return signed_json(static_cast<std::int16_t>(take(2)));
      case 0xD2: return signed_json(static_cast<std::int32_t>(take(4)));
      case 0xD3: return signed_json(static_cast<std::int64_t>(take(8)));
      case 0xCA: {
        // Widening to double is exact, so a single-precision 0.1 reads as 0.10000000149011612.
        const double f = std::bit_cast<float>(static_cast<std::uint32_t>(take(4)));
        if (!std::isfinite(f)) return std::unexpected(fmt("invalid float"));
        return nlohmann::json(f);
      }
      case 0xCB: {
        const double f = std::bit_cast<double>(take(8));
        if (!std::isfinite(f)) return std::unexpected(fmt("invalid float (NaN/Inf)"));
        return nlohmann::json(f);
      }
      case 0xD9: return text(take(1));
      case 0xDA: return text(take(2));
      case 0xDB: return text(take(4));
      case 0xC4: return binary(take(1));
      case 0xC5: return binary(take(2));
      case 0xC6: return binary(take(4));
      case 0xDC: return array(take(2), c);
      case 0xDD: return array(take(4), c);
      case 0xDE: return map(take(2), c);
      case 0xDF: return map(take(4), c);
      default: return std::unexpected(fmt("ext type not supported"));
    }
  }

  // The entries of a top-level map, into `out`; the later of repeated keys wins.
  Result<void> top_level_map(GrainFields& out) {
    // The caller must have seen a map marker: every marker outside the short form and 0xDE is read
    // as a 32-bit count.
    const std::uint8_t m = d_[p_++];
    std::uint64_t n = 0;
    if (m >= 0x80 && m <= 0x8F) {
      n = m & 0x0F;
    } else {
      n = take(m == 0xDE ? 2 : 4);
    }
    out.reserve(std::max<std::size_t>(static_cast<std::size_t>(n), 20));
    for (std::uint64_t i = 0; i < n; ++i) {
      KELNO_TRY(std::string key, map_key());
      const std::string_view expanded = expand_key(ExpansionContext::TopLevel, key);
      // The context depends on the expanded name, so a short key and its full form lead to the
      // same treatment of the value.
      KELNO_TRY(nlohmann::json v, value(value_context(ExpansionContext::TopLevel, expanded)));
      // expanded can point into key, which ends with this turn, so the map gets its own copy of
      // the name.
      out.insert_or_assign(std::string(expanded), std::move(v));
    }
    return {};
  }

 private:
  std::uint64_t take(int bytes) {
    const std::uint64_t v = load_big_endian(d_ + p_, bytes);
    p_ += static_cast<std::size_t>(bytes);
    return v;
  }

  static nlohmann::json signed_json(std::int64_t v) {
    // Non-negative values read as unsigned whatever form they came in.
    if (v >= 0) return nlohmann::json(static_cast<std::uint64_t>(v));
    return nlohmann::json(v);
  }

  std::string raw(std::uint64_t n) {
    std::string s(reinterpret_cast<const char*>(d_ + p_), static_cast<std::size_t>(n));
    // The position moves even when the text is ill-formed, otherwise the next value would be read
    // from the middle of this one.
    p_ += static_cast<std::size_t>(n);
    // Text that is not UTF-8 reads as empty rather than failing the grain.
    if (!is_valid_utf8(s)) s.clear();
    return s;
  }

  nlohmann::json text(std::uint64_t n) { return nlohmann::json(raw(n)); }

  // Two digits per byte with the high half first, so 0x0A becomes "0a". The result is an ordinary
  // JSON string, which a reader of the fields cannot tell from stored text.
  nlohmann::json binary(std::uint64_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 2);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint8_t b = d_[p_++];
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0F]);
    }
    return nlohmann::json(std::move(out));
  }

  Result<nlohmann::json> array(std::uint64_t n, ExpansionContext c) {
    nlohmann::json out = nlohmann::json::array();
    const ExpansionContext ec = element_context(c);
    for (std::uint64_t i = 0; i < n; ++i) {
      KELNO_TRY(nlohmann::json v, value(ec));
      out.push_back(std::move(v));
    }
    return out;
  }

  // Accepts the text markers only, since JSON object keys are strings. An ill-formed key becomes
  // the empty string through raw, so several such keys in one map collapse into one.
  Result<std::string> map_key() {
    const std::uint8_t m = d_[p_];
    if (m >= 0xA0 && m <= 0xBF) {
      ++p_;
      return raw(m & 0x1F);
    }
    if (m == 0xD9 || m == 0xDA || m == 0xDB) {
      ++p_;
      return raw(take(m == 0xD9 ? 1 : m == 0xDA ? 2 : 4));
    }
    return std::unexpected(fmt("map key must be string"));
  }

  Result<nlohmann::json> map(std::uint64_t n, ExpansionContext c) {
    nlohmann::json out = nlohmann::json::object();
    for (std::uint64_t i = 0; i < n; ++i) {
      KELNO_TRY(std::string key, map_key());
      const std::string_view expanded = expand_key(c, key);
      KELNO_TRY(nlohmann::json v, value(value_context(c, expanded)));
      // Assignment, not insertion, makes the later of repeated keys win, also when one was stored
      // short and the other in full.
      out[std::string(expanded)] = std::move(v);
    }
    return out;
  }

  const std::uint8_t* d_;
  std::size_t p_ = 0;
};

// Covers the three forms of a map header, so a top level that passes can go to either
// top_level_map.
bool is_map_marker(std::uint8_t m) { return (m >= 0x80 && m <= 0x8F) || m == 0xDE || m == 0xDF; }

// Writes one value already checked by the guard as the text that Decoder's
// tree for it is written as by append_sorted: the same key expansion, every
// object's members in byte order of their keys, the later of repeated keys
// kept. False wherever Decoder fails; what was written is then of no use.
class TextDecoder {
 public:
  // The size serves only to reserve scratch space; it is no bound on reading.
  explicit TextDecoder(std::span<const std::uint8_t> payload) : d_(payload.data()), size_(payload.size()) {}

  // Same marker order as Decoder::value. On false, out may end in half a value, which
  // append_fields_json cuts off.
  bool value(ExpansionContext c, std::string& out) {
    const std::uint8_t m = d_[p_++];
    if (m <= 0x7F) {
      append_json_uint(out, m);
      return true;
    }
    if (m >= 0xE0) {
      append_json_int(out, static_cast<std::int8_t>(m));
      return true;
    }
    if (m >= 0xA0 && m <= 0xBF) return text(m & 0x1F, out);
    if (m >= 0x90 && m <= 0x9F) return array(m & 0x0F, c, out);
    if (m >= 0x80 && m <= 0x8F) return map(m & 0x0F, c, out);
    switch (m) {
      case 0xC0: out.append("null"); return true;
      case 0xC2: out.append("false"); return true;
      case 0xC3: out.append("true"); return true;
      case 0xCC: append_json_uint(out, take(1)); return true;
      case 0xCD: append_json_uint(out, take(2)); return true;
      case 0xCE: append_json_uint(out, take(4)); return true;
      case 0xCF: append_json_uint(out, take(8)); return true;
      case 0xD0: return signed_int(static_cast<std::int8_t>(take(1)), out);
      case 0xD1: return signed_int(static_cast<std::int16_t>(take(2)), out);
      case 0xD2: return signed_int(static_cast<std::int32_t>(take(4)), out);
      case 0xD3: return signed_int(static_cast<std::int64_t>(take(8)), out);
      case 0xCA: return real(std::bit_cast<float>(static_cast<std::uint32_t>(take(4))), out);
      case 0xCB: return real(std::bit_cast<double>(take(8)), out);
      case 0xD9: return text(take(1), out);
      case 0xDA: return text(take(2), out);
      case 0xDB: return text(take(4), out);
      case 0xC4: return binary(take(1), out);
      case 0xC5: return binary(take(2), out);
      case 0xC6: return binary(take(4), out);
      case 0xDC: return array(take(2), c, out);
      case 0xDD: return array(take(4), c, out);
      case 0xDE: return map(take(2), c, out);
      case 0xDF: return map(take(4), c, out);
      default: return false;
    }
  }

  bool top_level_map(std::string& out) {
    const std::uint8_t m = d_[p_++];
    const std::uint64_t n = (m >= 0x80 && m <= 0x8F) ? (m & 0x0F) : take(m == 0xDE ? 2 : 4);
    return map(n, ExpansionContext::TopLevel, out);
  }

 private:
  // Offsets into the scratch text instead of pointers, because that string may reallocate while
  // later members are written. The key views the record or the static table, and neither moves.
  struct Member {
    std::string_view key;
    std::size_t begin;
    std::size_t end;
  };

  std::uint64_t take(int bytes) {
    const std::uint64_t v = load_big_endian(d_ + p_, bytes);
    p_ += static_cast<std::size_t>(bytes);
    return v;
  }

  // Mirrors Decoder::signed_json: a non-negative number goes out through the unsigned writer.
  static bool signed_int(std::int64_t v, std::string& out) {
    if (v >= 0) {
      append_json_uint(out, static_cast<std::uint64_t>(v));
    } else {
      append_json_int(out, v);
    }
    return true;
  }

  // A 32-bit float arrives already widened to double, so it is written from the same value Decoder
  // would store.
  static bool real(double f, std::string& out) {
    if (!std::isfinite(f)) return false;
    append_json_float(out, f);
    return true;
  }

  // Text that is not UTF-8 reads as empty, as in Decoder::raw.
  std::string_view raw(std::uint64_t n) {
    const std::string_view s(reinterpret_cast<const char*>(d_ + p_), static_cast<std::size_t>(n));
    // Advances before the UTF-8 test, so an ill-formed text still takes up its full length.
    p_ += static_cast<std::size_t>(n);
    return is_valid_utf8(s) ? s : std::string_view{};
  }

  bool text(std::uint64_t n, std::string& out) {
    append_json_string(out, raw(n));
    return true;
  }

  // Hexadecimal digits never need escaping.
  bool binary(std::uint64_t n, std::string& out) {
    out.push_back('"');
    append_lower_hex(out, std::span<const std::uint8_t>(d_ + p_, static_cast<std::size_t>(n)));
    p_ += static_cast<std::size_t>(n);
    out.push_back('"');
    return true;
  }

  bool array(std::uint64_t n, ExpansionContext c, std::string& out) {
    // Found once for the array, as every element shares it.
    const ExpansionContext ec = element_context(c);
    out.push_back('[');
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      if (!value(ec, out)) return false;
    }
    out.push_back(']');
    return true;
  }

  bool map_key(std::string_view& key) {
    const std::uint8_t m = d_[p_];
    if (m >= 0xA0 && m <= 0xBF) {
      ++p_;
      key = raw(m & 0x1F);
      return true;
    }
    if (m == 0xD9 || m == 0xDA || m == 0xDB) {
      ++p_;
      key = raw(take(m == 0xD9 ? 1 : m == 0xDA ? 2 : 4));
      return true;
    }
    return false;
  }

  // Each member's value is written to a scratch text first; the members are
  // then placed in key order, a repeated key keeping its last value.
  bool map(std::uint64_t n, ExpansionContext c, std::string& out) {
    std::string values;
    // The top level's text is about as long as the record.
    if (c == ExpansionContext::TopLevel) values.reserve(2 * size_);
    std::vector<Member> members;
    // n is at most half the bytes the guard saw, so the reservation stays in proportion to the
    // record.
    members.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view key;
      if (!map_key(key)) return false;
      const std::string_view expanded = expand_key(c, key);
      // The value's text will occupy [begin, values.size()) once the call below returns.
      const std::size_t begin = values.size();
      if (!value(value_context(c, expanded), values)) return false;
      members.push_back(Member{expanded, begin, values.size()});
    }
    // Stable, so that the last of equal keys stays last; a record's maps are
    // small, and insertion needs no buffer of its own.
    const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (members.size() <= 32) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        // Swaps only on strictly smaller, so equal keys never pass each other. Keys b, a, b end as
        // a, first b, second b.
        for (std::size_t j = i; j > 0 && by_key(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), by_key);
    }
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Equal keys are neighbours after sorting and the last in a run is the latest in the record,
      // so any member followed by its own key is dropped. In a, b, b the first b is skipped.
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      if (!first) out.push_back(',');
      // A flag rather than i > 0, because the member at index 0 may have been dropped as a repeat.
      first = false;
      append_json_string(out, members[i].key);
      out.push_back(':');
      out.append(values, members[i].begin, members[i].end - members[i].begin);
    }
    out.push_back('}');
    return true;
  }

  const std::uint8_t* d_;
  std::size_t size_;
  std::size_t p_ = 0;
};

// The record's outer shape and the framing of its body; the kind it names
// and the body when both are sound.
struct Framed {
  // meta comes from the registry and is never null in a returned Framed; payload is a view of the
  // caller's bytes.
  const GrainTypeMeta* meta;
  std::span<const std::uint8_t> payload;
};

Result<Framed> framed(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  // Tested before length and version, so an envelope gets this specific message instead of being
  // called too short or of an unsupported version.
  if (n >= 1 && bytes[0] == 0x84) {
    return std::unexpected(
        fmt("blob is a COSE Sign1 envelope, not a .mg grain \xE2\x80\x94 Kelno records "
            "authenticity as a detached attestation grain, never as an envelope around the blob"));
  }
  // The reads of bytes[0] and bytes[2] below rely on this minimum.
  if (n < 10) return std::unexpected(fmt("blob too short (minimum 10 bytes)"));
  if (n > kMaxRecordBytes) {
    return std::unexpected(fmt("blob too large (" + std::to_string(n) + " bytes, maximum " +
                               std::to_string(kMaxRecordBytes) + ")"));
  }
  if (bytes[0] != 1) return std::unexpected(fmt("unsupported version: " + hex_byte(bytes[0])));
  const GrainTypeMeta* meta = registry::by_type_code(bytes[2]);
  if (meta == nullptr) {
    return std::unexpected(fmt("unknown grain type byte: " + hex_byte(bytes[2])));
  }

  const auto payload = bytes.subspan(kHeaderBytes);
  // Runs after the cheap header tests, as it has to walk the whole payload.
  KELNO_TRY(const std::size_t end, guard_shape(payload));
  // The guard has checked the framing of the one value and the depth (far
  // below the decoder's own limit of 1024), so decoding cannot run out of
  // bytes; what remains after the value is refused before conversion.
  if (end < payload.size()) {
    return std::unexpected(fmt("non-canonical blob: " + std::to_string(payload.size() - end) +
                               " trailing byte(s) after the grain payload"));
  }
  return Framed{meta, payload};
}

}  // namespace

// Does not require a map at the top level; a caller that needs one tests the first marker, as
// FieldScan::read does. The payload is borrowed from bytes.
Result<RecordBody> record_body(std::span<const std::uint8_t> bytes) {
  KELNO_TRY(const Framed f, framed(bytes));
  return RecordBody{f.meta->grain_type, f.payload};
}

Result<void> guard_msgpack_shape(std::span<const std::uint8_t> payload) {
  // The end position is dropped, so bytes after the first value are not refused here, unlike in
  // framed.
  KELNO_TRY_VOID(guard_shape(payload));
  return {};
}

Result<DeserializedGrain> deserialize_blob(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  KELNO_TRY(const Framed f, framed(bytes));
  Decoder decoder(f.payload);
  GrainFields fields;
  // Peeking does not move the decoder, so either branch starts at the marker.
  if (is_map_marker(decoder.peek())) {
    KELNO_TRY_VOID(decoder.top_level_map(fields));
  } else {
    // Converted anyway so that a defect inside it is reported first.
    KELNO_TRY_VOID(decoder.value(ExpansionContext::TopLevel));
    return std::unexpected(fmt("payload must be a map"));
  }

  // The hash covers the whole record, header included, and is taken only after decoding has
  // succeeded.
  const Hash hash(sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), n)));
  return DeserializedGrain{MgHeader::unpack(bytes), f.meta->grain_type, std::move(fields), hash};
}

bool append_fields_json(std::string& out, std::span<const std::uint8_t> bytes) {
  auto f = framed(bytes);
  // The order matters: payload[0] may be read only when framing succeeded, which implies at least
  // one byte. The reason for a failure is lost; a caller that wants it uses deserialize_blob.
  if (!f || !is_map_marker(f->payload[0])) return false;
  const std::size_t mark = out.size();
  TextDecoder decoder(f->payload);
  if (decoder.top_level_map(out)) return true;
  // Restores what the caller had: if out held 10 characters and decoding failed after adding 50,
  // it is cut back to 10.
  out.resize(mark);
  return false;
}

// For callers that hold the record as text; the bytes are viewed again, not copied.
Result<DeserializedGrain> deserialize_blob(std::string_view bytes) {
  return deserialize_blob(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kelno::core
