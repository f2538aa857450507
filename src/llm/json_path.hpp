#pragma once
// Reading a provider reply by JSON pointer ("/choices/0/message") without
// exceptions: a missing member, an index out of range or a value of the
// wrong kind on the way all give nullptr.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"

namespace kelno::llm {

const core::Json* find_path(const core::Json& value, std::string_view pointer);

// The value at `pointer` when it is a text.
const std::string* text_at(const core::Json& value, std::string_view pointer);

// A non-negative integer (an unsigned JSON number, or a signed one >= 0).
std::optional<std::uint64_t> count_of(const core::Json* value);

}  // namespace kelno::llm
