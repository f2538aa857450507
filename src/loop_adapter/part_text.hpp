#pragma once
// A part's stored object kept as its text, for the reads and writes that
// need the entries of a key or two. A part holds about a 4096th of the
// recommendations, so parsing it whole made every review grow with their
// number; instead its members are found by a scan of the text, only the
// wanted keys' entries are parsed, and a write splices the changed entries
// into the text.
//
// The splice gives byte for byte the text of writing the whole merged part
// when the stored text is in the writer's form, which every part the loop
// writes is. The scan takes only texts whose members are in that form at the
// top level (no white space, keys in strictly ascending byte order, each
// written as the writer writes it); any other text is read whole as before.
// The other keys' entries are copied as stored: a part an older writer left
// in another form inside an entry keeps that form until a whole read
// rewrites it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "loop_adapter/state_parts.hpp"

namespace kelno::loop_adapter {

class PartText {
 public:
  // None when the text is not an object in the writer's form, or does not
  // read at all (its whole read then gives the error).
  static std::optional<PartText> scan(std::string text);

  // The entry a key has, parsed; null when the part has none. None when the
  // entry does not read on its own (a key repeated inside it), which the
  // whole read then reports.
  std::optional<core::Json> entry(std::string_view key) const;

  // The text with the entries of `update` (key → {map name → value}) over
  // the part's own, as overlay_part merges them; none when that changes no
  // entry, or when an entry that changes does not read on its own.
  struct Overlaid {
    bool changed = false;
    std::string text;
  };
  std::optional<Overlaid> overlay(const core::Json& update) const;

  // The keyed maps any entry of the part has a value in.
  KeyedMapSet maps() const { return maps_; }
  const std::string& text() const { return text_; }

 private:
  struct Member {
    std::size_t begin;  // the key's opening quote
    std::size_t value;  // the value's first byte
    std::size_t end;    // one past the value
    // The key between its quotes (it has no escapes).
    std::string_view key(std::string_view text) const { return text.substr(begin + 1, value - begin - 3); }
  };
  PartText(std::string text, std::vector<Member> members, KeyedMapSet maps)
      : text_(std::move(text)), members_(std::move(members)), maps_(maps) {}
  const Member* find(std::string_view key) const;
  std::optional<core::Json> parse_value(const Member& member) const;

  std::string text_;
  std::vector<Member> members_;  // in text order, which is key order
  KeyedMapSet maps_ = 0;
};

}  // namespace kelno::loop_adapter
