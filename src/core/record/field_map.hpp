#pragma once
// Short keys of grain bodies. The tables are part of the stored format: a
// record holds the short keys, and its address is the hash of its bytes, so
// any change to a pair changes every later address and breaks the reading of
// records already stored. No short key is the full name of another entry, so
// compacting and expanding are both idempotent.
//
// Lookups compare whole keys byte for byte and return either the table's own
// static text or the argument itself (borrowed, never copied).
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace kelno::core {

// Top-level body keys, and first-level keys of the common context and of a
// trigger's config object.
std::string_view compact_field(std::string_view name);
std::string_view expand_field(std::string_view key);
// Inside a context or config object only the "int:" family is expanded: the
// other compacted context keys read back in their short form.
std::string_view expand_context_field(std::string_view key);

// Keys of nested records; separate key spaces from the top-level table.
std::string_view compact_related_to_field(std::string_view name);
std::string_view compact_content_ref_field(std::string_view name);
std::string_view compact_embedding_ref_field(std::string_view name);
std::string_view compact_workflow_edge_field(std::string_view name);
// The inverses the reader applies to nested records.
std::string_view expand_related_to_field(std::string_view key);
std::string_view expand_content_ref_field(std::string_view key);
std::string_view expand_workflow_edge_field(std::string_view key);

// The top-level table's pairs (full name, short key), in byte order of the
// full name.
std::span<const std::pair<std::string_view, std::string_view>> field_map_pairs();

}  // namespace kelno::core
