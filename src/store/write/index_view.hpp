#pragma once
// The store's index view of a decoded grain: the one place that decides
// which grain fields feed the structural indexes, and the projected text
// that is indexed for BM25 and embedded.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "core/record/field_scan.hpp"
#include "core/result.hpp"

namespace kelno::store {

struct GrainView {
  std::string namespace_;  // "shared" when absent or not a string
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::optional<std::string> object;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
  std::int64_t created_at = 0;  // now when absent
  std::uint8_t gtype = 0;
  std::optional<std::string> run_id;
  std::optional<std::string> derived_from;
  bool corpus_export = false;
  // (relation_type, hash) of each well-formed "related_to" element.
  std::vector<std::pair<std::string, std::string>> links;
};

inline constexpr std::string_view kDefaultNamespace = "shared";

GrainView extract_view(const core::DeserializedGrain& grain);

// A non-blank "embedding_text" as is; else "subject relation object" (an
// observation outside the "agent:" namespaces: its object, which holds its
// caller's content) and the content, joined by one space; absent when
// neither exists.
std::optional<std::string> projected_text(const core::DeserializedGrain& grain);

// The same two from a record read in place: what the decoded record would
// give. None when the record has entries only the decode takes apart
// ("related_to", a corpus kind's "context").
std::optional<GrainView> extract_view(const core::FieldScan& grain);
std::optional<std::string> projected_text(const core::FieldScan& grain);

}  // namespace kelno::store
