#pragma once
// Running one declared memory read at dispatch time: a namespace and rights
// check, exactly one read through the shared facade, and the result under
// the declaration's `into`. A failed read is never an error of its own: it
// is a failed effect with a message and a cause.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json_value.hpp"
#include "run_core/outcome.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::memread {

struct ReadResult {
  run_core::EffectOutcome outcome;
  std::optional<core::Json> record;  // what was read; none when the read failed
};

ReadResult execute(const cal::KelnoFacade& facade, std::string_view run_ns, const core::Json& decl,
                   const core::Json& input);

// The operand `name` of a declaration: the literal member, else the value the
// `name_from` pointer finds in the node input.
std::expected<core::Json, std::string> resolve_operand(const core::Json& decl, std::string_view name, const core::Json& input);
// `resolve`, which must give a non-empty string.
std::expected<std::string, std::string> resolve_str(const core::Json& decl, const core::Json& input,
                                                    std::string_view name);

// The value a JSON pointer (RFC 6901) finds, or null when it finds nothing.
const core::Json* find_pointer(const core::Json& root, std::string_view pointer);

}  // namespace kelno::run::memread
