// Reading and editing workflow bodies by dotted path.
#include "loop/engine/discovery/plan_path.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::loop {
namespace {

// Splits a dotted path into segments and walks a JSON body with them, one object member or array
// index at a time. Two checks need no body: one judges the shape of the path, the other the value
// meant for it. Reading and writing check neither, so a caller holding model-written edits runs
// both checks first, as plan revision does.
constexpr std::size_t kCondMaxBytes = 200;
constexpr std::int64_t kMaxCount = 1000;

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

std::optional<std::uint64_t> index_of(std::string_view segment) {
  // Both "1" and "+1" give 1, and "007" gives 7, so different spellings can reach the same
  // element. A lone "+" is left empty and refused.
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so a long run of digits is refused instead of wrapping round to a
    // small, valid-looking index.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One step of a walk; nullptr when it stops.
template <class J>
J* step(J* node, std::string_view segment) {
  if (node->is_object()) {
    const auto it = node->find(segment);
    return it == node->end() ? nullptr : &*it;
  }
  if (node->is_array()) {
    const auto index = index_of(segment);
    if (!index || *index >= node->size()) return nullptr;
    return &(*node)[static_cast<std::size_t>(*index)];
  }
  return nullptr;
}

bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = core::decode_utf8(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

bool plan_edit_allowed(std::string_view path) {
  const auto segs = segments(path);
  // A node id with a dot in it cannot be reached: "retries.a.b" has three segments and fails both
  // forms.
  if (segs.size() == 2) return segs[0] == "retries" && !segs[1].empty();
  if (segs.size() == 3)
    return segs[0] == "edges" && index_of(segs[1]).has_value() && (segs[2] == "max_cycles" || segs[2] == "cond");
  return false;
}

bool plan_value_ok(std::string_view path, const core::Json& value) {
  const auto segs = segments(path);
  const bool count = (segs.size() == 2 && segs[0] == "retries") ||
                     (segs.size() == 3 && segs[0] == "edges" && segs[2] == "max_cycles");
  if (count) {
    // Unsigned values are compared in their own type, so a huge one is not narrowed first. 1000
    // passes, 1001 does not, and 3.0 is refused because it is stored as a float.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxCount);
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      return v >= 0 && v <= kMaxCount;
    }
    return false;
  }
  if (segs.size() == 3 && segs[0] == "edges" && segs[2] == "cond") {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() <= kCondMaxBytes && !core::trim_white_space(text).empty() && !has_control(text);
  }
  return false;
}

core::Json plan_get(const core::Json& body, std::string_view path) {
  const core::Json* node = &body;
  for (auto segment : segments(path)) {
    node = step(node, segment);
    // The caller gets a JSON null, so a missing member and a stored null look alike.
    if (node == nullptr) return nullptr;
  }
  return *node;
}

bool plan_set(core::Json& body, std::string_view path, const core::Json& value) {
  const auto segs = segments(path);
  core::Json* node = &body;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    // Lets a first retry count be set on a body that has none: "retries.a" on {} gives
    // {"retries":{"a":2}} for the value 2.
    if (i == 0 && segs[0] == "retries" && node->is_object() && !node->contains("retries"))
      (*node)["retries"] = core::Json::object();
    node = step(node, segs[i]);
    if (node == nullptr) return false;
  }
  const std::string_view last = segs.back();
  if (node->is_object()) {
    (*node)[std::string(last)] = value;
    return true;
  }
  if (node->is_array()) {
    const auto index = index_of(last);
    if (!index || *index >= node->size()) return false;
    (*node)[static_cast<std::size_t>(*index)] = value;
    return true;
  }
  return false;
}

}  // namespace kelno::loop
