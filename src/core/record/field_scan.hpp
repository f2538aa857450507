#pragma once
// A record's top-level entries read in place, for a reader that needs a few
// texts and integers of many records (the write path's index view): no field
// map, no value tree, no address. What it answers for an entry is exactly
// what deserialize_blob's fields answer for it (get_str, get_i64); where it
// cannot be sure of that, it declines, and the caller decodes the record.
//
// It declines a record deserialize_blob refuses (every check that decode
// makes is made here too: framing, a non-map body, a non-text key at any
// depth, an extension value, a non-finite float), a record with more than
// kMaxEntries top-level entries, and one whose top level holds a binary
// (read as hexadecimal text by the decode).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/grain/grain_type.hpp"

namespace kelno::core {

class FieldScan {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  static std::optional<FieldScan> read(std::span<const std::uint8_t> bytes);

  // The kind named by the header.
  GrainType grain_type() const { return type_; }
  // Names are full names, as the decode expands them; of repeated keys the
  // later one counts.
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Borrowed from the record. A text that is not UTF-8 reads as empty.
  std::optional<std::string_view> get_str(std::string_view name) const;
  std::optional<std::int64_t> get_i64(std::string_view name) const;

 private:
  struct Entry {
    std::string_view name;
    const std::uint8_t* value = nullptr;
  };

  FieldScan() = default;
  const std::uint8_t* find(std::string_view name) const;

  GrainType type_{};
  std::size_t count_ = 0;
  std::array<Entry, kMaxEntries> entries_{};
};

}  // namespace kelno::core
