#include "core/record/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kelno::core {
namespace {

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void encode_unsigned(std::vector<std::uint8_t>& out, std::uint64_t u) {
  if (u <= 0x7F) {
    out.push_back(static_cast<std::uint8_t>(u));
  } else if (u <= 0xFF) {
    out.push_back(0xCC);
    put_be(out, u, 1);
  } else if (u <= 0xFFFF) {
    out.push_back(0xCD);
    put_be(out, u, 2);
  } else if (u <= 0xFFFFFFFFULL) {
    out.push_back(0xCE);
    put_be(out, u, 4);
  } else {
    out.push_back(0xCF);
    put_be(out, u, 8);
  }
}

void encode_signed(std::vector<std::uint8_t>& out, std::int64_t i) {
  if (i >= 0) {
    encode_unsigned(out, static_cast<std::uint64_t>(i));
    return;
  }
  const auto bits = static_cast<std::uint64_t>(i);
  if (i >= -32) {
    out.push_back(static_cast<std::uint8_t>(bits));
  } else if (i >= -128) {
    out.push_back(0xD0);
    put_be(out, bits, 1);
  } else if (i >= -32768) {
    out.push_back(0xD1);
    put_be(out, bits, 2);
  } else if (i >= -2147483648LL) {
    out.push_back(0xD2);
    put_be(out, bits, 4);
  } else {
    out.push_back(0xD3);
    put_be(out, bits, 8);
  }
}

// Length prefix of a text, binary, array or map: the fix form when one
// exists and fits, else the 8-, 16- or 32-bit form.
void encode_length(std::vector<std::uint8_t>& out, std::size_t n, std::uint8_t fix_base,
                   std::size_t fix_max, std::uint8_t m8, std::uint8_t m16, std::uint8_t m32) {
  if (fix_max > 0 && n <= fix_max) {
    out.push_back(static_cast<std::uint8_t>(fix_base | n));
  } else if (m8 != 0 && n <= 0xFF) {
    out.push_back(m8);
    put_be(out, n, 1);
  } else if (n <= 0xFFFF) {
    out.push_back(m16);
    put_be(out, n, 2);
  } else {
    out.push_back(m32);
    put_be(out, n, 4);
  }
}

void encode_text(std::vector<std::uint8_t>& out, std::string_view s) {
  encode_length(out, s.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB);
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

void msg_map_put(MsgMap& map, std::string key, MsgValue value) {
  auto it = std::lower_bound(map.begin(), map.end(), key,
                             [](const auto& pair, const std::string& k) { return pair.first < k; });
  if (it != map.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    map.emplace(it, std::move(key), std::move(value));
  }
}

const MsgValue* msg_map_find(const MsgMap& map, std::string_view key) {
  auto it = std::lower_bound(map.begin(), map.end(), key, [](const auto& pair, std::string_view k) {
    return std::string_view(pair.first) < k;
  });
  if (it != map.end() && it->first == key) return &it->second;
  return nullptr;
}

MsgMap msg_map_from(std::vector<std::pair<std::string, MsgValue>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  MsgMap out;
  out.reserve(pairs.size());
  for (auto& pair : pairs) {
    if (!out.empty() && out.back().first == pair.first) {
      out.back().second = std::move(pair.second);
    } else {
      out.push_back(std::move(pair));
    }
  }
  return out;
}

void encode_value(const MsgValue& value, std::vector<std::uint8_t>& out) {
  std::visit(overloaded{
                 [&](MsgNil) { out.push_back(0xC0); },
                 [&](bool b) { out.push_back(b ? 0xC3 : 0xC2); },
                 [&](std::uint64_t u) { encode_unsigned(out, u); },
                 [&](std::int64_t i) { encode_signed(out, i); },
                 [&](double d) {
                   out.push_back(0xCB);
                   put_be(out, std::bit_cast<std::uint64_t>(d), 8);
                 },
                 [&](const std::string& s) { encode_text(out, s); },
                 [&](const MsgBinary& b) {
                   encode_length(out, b.bytes.size(), 0, 0, 0xC4, 0xC5, 0xC6);
                   out.insert(out.end(), b.bytes.begin(), b.bytes.end());
                 },
                 [&](const MsgArray& a) {
                   encode_length(out, a.size(), 0x90, 15, 0, 0xDC, 0xDD);
                   for (const MsgValue& element : a) encode_value(element, out);
                 },
                 [&](const MsgMap& m) {
                   encode_length(out, m.size(), 0x80, 15, 0, 0xDE, 0xDF);
                   for (const auto& [key, element] : m) {
                     encode_text(out, key);
                     encode_value(element, out);
                   }
                 },
             },
             value.v);
}

std::vector<std::uint8_t> encode_value_to_vec(const MsgValue& value) {
  std::vector<std::uint8_t> out;
  encode_value(value, out);
  return out;
}

Result<void> reject_non_finite(const MsgValue& value) {
  if (const auto* d = std::get_if<double>(&value.v)) {
    if (!std::isfinite(*d)) {
      return std::unexpected(
          KelnoError::format("non-finite float (NaN/Inf) cannot be serialized"));
    }
  } else if (const auto* a = std::get_if<MsgArray>(&value.v)) {
    for (const MsgValue& element : *a) KELNO_TRY_VOID(reject_non_finite(element));
  } else if (const auto* m = std::get_if<MsgMap>(&value.v)) {
    for (const auto& pair : *m) KELNO_TRY_VOID(reject_non_finite(pair.second));
  }
  return {};
}

}  // namespace kelno::core
