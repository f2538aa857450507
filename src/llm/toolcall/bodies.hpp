#pragma once
// Request bodies of the provider clients. All pure: the body is a `Json`
// value, so it serializes with its keys in ascending byte order at every
// level.
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"

namespace kelno::llm::toolcall {

// The OpenAI loop leg's body: system then user message, "temperature" the
// integer 0, and the op's schema as strict structured output when `strict`
// and the op has one, else JSON mode.
core::Json build_body(std::string_view model, std::string_view system, std::string_view user, std::string_view op,
                      bool strict);

}  // namespace kelno::llm::toolcall
