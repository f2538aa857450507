#include "loop_adapter/part_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/json/plain_bytes.hpp"

namespace kelno::loop_adapter {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
// The reader opens at most this many arrays and objects at once; an entry
// nested deeper is left to it (the part's own object is one of them).
constexpr std::size_t kMaxPartDepth = 127;

// One past the closing quote of the string opening at text[at], or kNone
// when it does not close or holds a byte a string must escape. `escaped`:
// whether it holds an escape.
std::size_t string_end(std::string_view text, std::size_t at, bool& escaped) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // Most of a part is the bytes of keys and addresses, 8 at a time.
    while (i + 8 <= text.size() && core::json_plain8(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kNone;
    if (c == '\\') {
      escaped = true;
      ++i;
    }
  }
  return kNone;
}

// One past the object opening at text[at] (a part's entry), noting the
// keyed maps its members name; kNone when its strings or brackets do not
// close in order. Only that structure is checked: what is inside the
// strings and between the brackets is the reader's to check, on the entries
// a caller parses.
std::size_t entry_end(std::string_view text, std::size_t at, KeyedMapSet& maps) {
  std::array<bool, kMaxPartDepth> is_object{};
  std::size_t depth = 0;
  bool name_next = false;  // in the entry itself: the next string names a map
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      bool escaped = false;
      const std::size_t end = string_end(text, i, escaped);
      if (end == kNone) return kNone;
      if (name_next && !escaped) maps |= keyed_map_bit(text.substr(i + 1, end - i - 2));
      name_next = false;
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == kMaxPartDepth - 1) return kNone;
      is_object[depth++] = c == '{';
      name_next = depth == 1;  // the entry's own brace: a map name follows
    } else if (c == '}' || c == ']') {
      if (depth == 0 || is_object[depth - 1] != (c == '}')) return kNone;
      if (--depth == 0) return i + 1;
    } else if (c == ',') {
      name_next = depth == 1;
    }
    ++i;
  }
  return kNone;
}

void append_member(std::string& out, std::string_view key_text, const core::Json& value) {
  if (out.size() > 1) out.push_back(',');
  out.append(key_text);
  out.push_back(':');
  core::append_sorted(out, value);
}

}  // namespace

std::optional<PartText> PartText::scan(std::string text) {
  const std::string_view view(text);
  if (view.size() < 2 || view.front() != '{') return std::nullopt;
  std::vector<Member> members;
  KeyedMapSet maps = 0;
  std::size_t at = 1;
  if (view[at] == '}') {
    if (view.size() != 2) return std::nullopt;
  } else {
    while (true) {
      // A key without escapes is its own bytes, and those are how the
      // writer writes it; one with escapes is left to the reader.
      if (view[at] != '"') return std::nullopt;
      bool escaped = false;
      const std::size_t key_end = string_end(view, at, escaped);
      if (key_end == kNone || escaped) return std::nullopt;
      if (key_end + 1 >= view.size() || view[key_end] != ':' || view[key_end + 1] != '{') return std::nullopt;
      const Member member{at, key_end + 1, entry_end(view, key_end + 1, maps)};
      if (member.end == kNone || member.end >= view.size()) return std::nullopt;
      // Strictly ascending, as the writer orders them; no key twice.
      if (!members.empty() && !(members.back().key(view) < member.key(view))) return std::nullopt;
      members.push_back(member);
      at = member.end + 1;
      if (view[member.end] == '}') break;
      if (view[member.end] != ',' || at >= view.size()) return std::nullopt;
    }
    if (at != view.size()) return std::nullopt;
  }
  return PartText(std::move(text), std::move(members), maps);
}

const PartText::Member* PartText::find(std::string_view key) const {
  auto it = std::ranges::lower_bound(members_, key, std::less<>{},
                                     [&](const Member& m) { return m.key(text_); });
  if (it == members_.end() || it->key(text_) != key) return nullptr;
  return &*it;
}

std::optional<core::Json> PartText::parse_value(const Member& member) const {
  auto parsed = core::parse_json(std::string_view(text_).substr(member.value, member.end - member.value));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<core::Json> PartText::entry(std::string_view key) const {
  const Member* member = find(key);
  if (member == nullptr) return core::Json();
  return parse_value(*member);
}

std::optional<PartText::Overlaid> PartText::overlay(const core::Json& update) const {
  Overlaid out;
  out.text.reserve(text_.size() + 256);
  out.text.push_back('{');
  std::size_t next = 0;  // the first member not yet written
  const auto copy_member = [&] {
    const Member& m = members_[next++];
    if (out.text.size() > 1) out.text.push_back(',');
    out.text.append(std::string_view(text_).substr(m.begin, m.end - m.begin));
  };
  // The update's keys come in byte order, the order of the members.
  for (const auto& [key, entry] : update.items()) {
    while (next < members_.size() && members_[next].key(text_) < key) copy_member();
    const Member* same = next < members_.size() && members_[next].key(text_) == key ? &members_[next] : nullptr;
    std::optional<core::Json> was;
    core::Json merged = core::Json::object();
    if (same != nullptr) {
      was = parse_value(*same);
      if (!was) return std::nullopt;
      if (was->is_object()) merged = *was;
    }
    for (const auto& [map_name, value] : entry.items()) merged[map_name] = value;
    if (was && merged == *was) {
      copy_member();
      continue;
    }
    out.changed = true;
    if (same != nullptr) {
      append_member(out.text, std::string_view(text_).substr(same->begin, same->value - 1 - same->begin), merged);
      ++next;
    } else {
      std::string quoted;
      core::append_json_string(quoted, key);
      append_member(out.text, quoted, merged);
    }
  }
  while (next < members_.size()) copy_member();
  out.text.push_back('}');
  return out;
}

}  // namespace kelno::loop_adapter
