/*
 * Writes the difference between two JSON values as a patch, and replays such a patch on a value in
 * place. state_patch picks the form from the two types and recurses through object_patch and
 * array_patch, with same_json deciding what counts as changed. apply_state_patch mirrors it
 * through apply_object and apply_array, and both directions share one set of marker keys. Applying
 * checks as it goes, so a refusal can come after earlier edits were already made.
 */
#include "run_core/state_patch.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

namespace kelno::run_core {
namespace {

using core::Json;
using value_t = Json::value_t;

constexpr const char* kSet = "=";
constexpr const char* kObject = "{}";
constexpr const char* kDrop = "-";
constexpr const char* kArray = "[]";
constexpr const char* kLength = "n";

bool integral(value_t t) { return t == value_t::number_integer || t == value_t::number_unsigned; }

Json set_to(const Json& value) { return Json{{kSet, value}}; }

Json object_patch(const Json& from, const Json& to) {
  Json members = Json::object();
  Json dropped = Json::array();
  // Both maps iterate in key order, so one merge pass finds every change.
  auto a = from.begin();
  auto b = to.begin();
  while (a != from.end() || b != to.end()) {
    // The side with the smaller key moves alone. From {a, c} to {b, c}: a is dropped, b is set,
    // and c is compared.
    if (b == to.end() || (a != from.end() && a.key() < b.key())) {
      dropped.push_back(a.key());
      ++a;
    } else if (a == from.end() || b.key() < a.key()) {
      members[b.key()] = set_to(*b);
      ++b;
    } else {
      if (!same_json(*a, *b)) members[b.key()] = state_patch(*a, *b);
      ++a;
      ++b;
    }
  }
  // The "{}" member is written even when empty, because apply_state_patch recognises the form by
  // it. The drop list is optional.
  Json out{{kObject, std::move(members)}};
  if (!dropped.empty()) out[kDrop] = std::move(dropped);
  return out;
}

// An edit by index when at most half the shared entries changed (an inbox
// that grew by one message), the whole array otherwise.
Json array_patch(const Json& from, const Json& to) {
  const std::size_t shared = std::min(from.size(), to.size());
  Json entries = Json::object();
  std::size_t changed = 0;
  for (std::size_t i = 0; i < shared; ++i) {
    if (same_json(from[i], to[i])) continue;
    // With 4 shared entries, two changes give 4 > 4 and stay an edit, while a third gives 6 > 4
    // and writes the whole array. With a single shared entry, a change always writes the whole
    // array.
    if (++changed * 2 > shared) return set_to(to);
    entries[std::to_string(i)] = state_patch(from[i], to[i]);
  }
  // Appended entries do not count towards the limit above, so pure growth stays an edit however
  // long it is.
  for (std::size_t i = shared; i < to.size(); ++i) entries[std::to_string(i)] = set_to(to[i]);
  // The length is what records a shortened array: going from 5 entries to 3 equal ones leaves the
  // entries empty and "n" at 3.
  return Json{{kArray, std::move(entries)}, {kLength, to.size()}};
}

bool apply_object(Json& target, const Json& patch) {
  if (!target.is_object()) return false;
  for (const auto& [key, member] : patch.items()) {
    if (key != kObject && key != kDrop) return false;
  }
  // Removals come before edits, so a key named in both ends up present.
  if (auto drop = patch.find(kDrop); drop != patch.end()) {
    if (!drop->is_array()) return false;
    for (const Json& key : *drop) {
      if (!key.is_string()) return false;
      target.erase(key.get_ref<const std::string&>());
    }
  }
  const Json& members = patch.at(kObject);
  if (!members.is_object()) return false;
  for (const auto& [key, member] : members.items()) {
    // Indexing creates a null member for a key that is not there yet. A "=" patch then fills it,
    // while an object or array edit is refused because null is neither.
    if (!apply_state_patch(target[key], member)) return false;
  }
  return true;
}

bool apply_array(Json& target, const Json& patch) {
  // Exactly two members, both looked up by name below, leave no room for an unknown one.
  if (!target.is_array() || patch.size() != 2) return false;
  auto length = patch.find(kLength);
  const Json& entries = patch.at(kArray);
  if (length == patch.end() || !length->is_number_unsigned() || !entries.is_object()) return false;
  const auto n = length->get<std::uint64_t>();
  // A length the entries cannot reach is refused before anything grows.
  if (n > target.size() + entries.size()) return false;
  auto& list = target.get_ref<Json::array_t&>();
  // Shrinking cuts the tail; growing adds nulls for the entries past the old length to overwrite.
  list.resize(static_cast<std::size_t>(n));
  for (const auto& [key, entry] : entries.items()) {
    std::uint64_t index = 0;
    const char* end = key.data() + key.size();
    auto [ptr, ec] = std::from_chars(key.data(), end, index);
    // The whole key must be a decimal index below the new length: "3x" stops before its end, "-1"
    // and an empty key do not parse.
    if (ec != std::errc() || ptr != end || index >= n) return false;
    if (!apply_state_patch(list[static_cast<std::size_t>(index)], entry)) return false;
  }
  return true;
}

}  // namespace

bool same_json(const Json& a, const Json& b) {
  const value_t ta = a.type();
  const value_t tb = b.type();
  if (ta != tb) {
    // A negative integer never equals an unsigned one.
    if (!integral(ta) || !integral(tb)) return false;
    const Json& signed_one = ta == value_t::number_integer ? a : b;
    const Json& unsigned_one = ta == value_t::number_integer ? b : a;
    const auto value = signed_one.get<std::int64_t>();
    // The sign is tested before the cast, since -1 would otherwise turn into the largest unsigned
    // value.
    return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
  }
  switch (ta) {
    case value_t::object: {
      if (a.size() != b.size()) return false;
      // Walking both objects in step works because they iterate in key order, so equal objects
      // meet the same key at each position.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same_json(*i, *j)) return false;
      }
      return true;
    }
    case value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_json(a[i], b[i])) return false;
      }
      return true;
    }
    case value_t::number_float:
      // Comparing bits also makes a NaN equal to an identical NaN, which == would report as a
      // change every time.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

Json state_patch(const Json& from, const Json& to) {
  if (from.is_object() && to.is_object()) return object_patch(from, to);
  if (from.is_array() && to.is_array()) return array_patch(from, to);
  return set_to(to);
}

bool apply_state_patch(Json& target, const Json& patch) {
  if (!patch.is_object() || patch.empty()) return false;
  if (auto set = patch.find(kSet); set != patch.end()) {
    // A replacement stands alone; mixed with other members it would be ambiguous, so it is
    // refused.
    if (patch.size() != 1) return false;
    target = *set;
    return true;
  }
  if (patch.contains(kObject)) return apply_object(target, patch);
  if (patch.contains(kArray)) return apply_array(target, patch);
  return false;
}

}  // namespace kelno::run_core
