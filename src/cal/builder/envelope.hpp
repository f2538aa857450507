#pragma once
// The steps every kind shares: the up-front checks, the common envelope,
// related-to links, context extras and extra fields.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/builder/field_access.hpp"
#include "core/grain/grain_common.hpp"
#include "core/result.hpp"

namespace kelno::cal {

// `run_id` must be a valid run id when it is a string, and absent or null
// otherwise; no top-level string may hold a byte 0.
core::Result<void> check_fields_up_front(const Fields& fields);

// None when `related_to` is absent or null. Hashes are stored lower-case.
core::Result<std::optional<std::vector<core::RelatedTo>>> parse_related_to(const Fields& fields);

// Empty when `content_refs` is absent or null; each entry needs a `uri`.
core::Result<std::vector<core::ContentRef>> parse_content_refs(const Fields& fields);

// The envelope keys without a typed field, as a JSON object; none when no
// key qualifies.
std::optional<nlohmann::json> collect_context_extras(const Fields& fields,
                                                     std::string_view grain_type);

// Keys in no list (nulls dropped), in key order.
std::map<std::string, nlohmann::json> collect_extra_fields(const Fields& fields,
                                                           std::string_view grain_type);

// The envelope step, then the context extras and the extra fields.
core::Result<void> apply_common(const Fields& fields, std::string_view grain_type,
                                core::GrainCommon& common);

// The refusal text for a name the dispatch does not build.
std::string unbuildable_type_message(std::string_view grain_type);

}  // namespace kelno::cal
