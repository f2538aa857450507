#pragma once
// The guards and builders that decide which fields a model-drafted fact,
// skill or saved-query body may carry. Everything a model writes is held to
// a fixed alphabet or a clean single line before it becomes CAL.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "loop/records/target_ref.hpp"

namespace kelno::loop {

// The namespace most cited grains live in (ties to the first in byte order);
// none when no cited grain has a known, non-empty namespace.
std::optional<std::string> majority_namespace(const std::vector<std::string>& cited,
                                              const std::map<std::string, std::string>& evidence_namespaces);

// {subject, relation, object[, namespace]} for an `entity:` target whose
// rest, after its last '/', is a non-empty subject; none otherwise.
std::optional<core::Json> derived_fact_fields(const TargetRef& target, std::string_view relation,
                                              std::string_view object, const std::vector<std::string>& cited,
                                              const std::map<std::string, std::string>& evidence_namespaces);

// A relation of 1 to 64 characters from [A-Za-z0-9-.:_] after cleaning.
std::optional<std::string> sanitize_relation(std::string_view text);
// A trimmed name of 1 to 64 characters from [A-Za-z0-9_-], case kept.
std::optional<std::string> sanitize_skill_name(std::string_view text);
// Whether a model-written saved-query or template body may go inside a
// definition: no braces (they would end the definition early) and no word
// that drops, purges, defines or forgets anything.
bool safe_definition_body(std::string_view body);

}  // namespace kelno::loop
