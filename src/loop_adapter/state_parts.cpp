/*
 * Moves a loop state's per-key entries between its own maps and the parts their keys hash to.
 * split_state takes the entries out, merge_part puts them back, and overlay_part lays newer
 * entries over a stored part. part_of must keep giving the same answer for a key, or entries
 * already stored would be looked for in the wrong part.
 */
#include "loop_adapter/state_parts.hpp"

#include <array>
#include <span>

#include "loop_adapter/siphash.hpp"

namespace kelno::loop_adapter {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

KeyedMapSet keyed_map_bit(std::string_view name) {
  for (std::size_t i = 0; i < kKeyedMaps.size(); ++i) {
    // The bit is the name's place in kKeyedMaps: "creators" is at index 5 and gives 32. Reordering
    // that array changes the bits.
    if (kKeyedMaps[i] == name) return static_cast<KeyedMapSet>(1u << i);
  }
  return 0;
}

PartId part_of(std::string_view key) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(key.data());
  const std::uint64_t h = siphash13_zero_keys(std::span<const std::uint8_t>(data, key.size()));
  // The top 12 of 64 bits, so the id is 0 to 4095 and fits the three hex digits of part_subject.
  return static_cast<PartId>(h >> 52);
}

std::string part_subject(PartId id) {
  std::string out = "__loop_state__/";
  out.push_back(kHex[(id >> 8) & 0xF]);
  out.push_back(kHex[(id >> 4) & 0xF]);
  out.push_back(kHex[id & 0xF]);
  return out;
}

std::vector<PartId> PartSet::ids() const {
  std::vector<PartId> out;
  out.reserve(size());
  for (std::size_t id = 0; id < kPartCount; ++id) {
    if (bits_.test(id)) out.push_back(static_cast<PartId>(id));
  }
  return out;
}

std::optional<PartSet> read_part_set(const core::Json& state) {
  if (!state.is_object()) return std::nullopt;
  auto it = state.find(kPartsKey);
  if (it == state.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.size() != kPartCount / 4) return std::nullopt;
  PartSet out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    for (int bit = 0; bit < 4; ++bit) {
      // The highest bit of a digit is its lowest part: a '5' at index 2 stands for parts 9 and 11.
      // The length check above keeps ids below kPartCount.
      if (v & (8 >> bit)) out.insert(static_cast<PartId>(i * 4 + static_cast<std::size_t>(bit)));
    }
  }
  return out;
}

std::string part_set_text(const PartSet& parts) {
  std::string out(kPartCount / 4, '0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int v = 0;
    for (int bit = 0; bit < 4; ++bit) {
      if (parts.contains(static_cast<PartId>(i * 4 + static_cast<std::size_t>(bit)))) v |= 8 >> bit;
    }
    out[i] = kHex[v];
  }
  return out;
}

SplitState split_state(core::Json state) {
  SplitState out;
  if (!state.is_object()) {
    out.head = std::move(state);
    return out;
  }
  for (std::string_view map_name : kKeyedMaps) {
    auto it = state.find(map_name);
    if (it == state.end()) continue;
    // An empty map stays where it is, so that a state without entries is
    // stored exactly as it always was.
    if (it->is_object() && !it->empty()) {
      for (auto& [key, value] : it->items()) {
        // Grouped by key first, so a key present in several maps gets one entry holding a value
        // for each.
        out.parts[part_of(key)][key][std::string(map_name)] = std::move(value);
      }
      state.erase(it);
    }
  }
  state.erase(std::string(kPartsKey));
  out.head = std::move(state);
  return out;
}

void merge_part(core::Json& state, const core::Json& part) {
  if (!part.is_object()) return;
  for (const auto& [key, entry] : part.items()) {
    if (!entry.is_object()) continue;
    for (const auto& [map_name, value] : entry.items()) state[map_name][key] = value;
  }
}

void overlay_part(core::Json& base, const core::Json& update) {
  if (!base.is_object()) base = core::Json::object();
  for (const auto& [key, entry] : update.items()) {
    core::Json& into = base[key];
    if (!into.is_object()) into = core::Json::object();
    // Values that the update does not name stay in the base, so an overlay can replace or add but
    // cannot remove.
    for (const auto& [map_name, value] : entry.items()) into[map_name] = value;
  }
}

}  // namespace kelno::loop_adapter
