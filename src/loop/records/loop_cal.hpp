#pragma once
// The CAL lines of the loop's own proposals, and the reader of its own
// supersede lines. The auto-apply check inspects a proposal made only of
// such lines field by field, so the reader accepts exactly the written form
// and refuses what CAL itself would read differently (an object with a
// repeated key).
//
//   ADD {grain_type} {fields as compact JSON}
//   SUPERSEDE {hash} WITH {grain_type} {fields as compact JSON}
//
// One line each, no semicolon; compact JSON with keys in byte order.
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"

namespace kelno::loop {

std::string cal_add(std::string_view grain_type, const core::Json& fields);
std::string cal_supersede(std::string_view hash, std::string_view grain_type, const core::Json& fields);

struct OwnSupersede {
  std::string hash;
  std::string grain_type;
  core::Json fields;  // an object
  friend bool operator==(const OwnSupersede&, const OwnSupersede&) = default;
};

// Nothing for any text that is not one supersede line as written above.
std::optional<OwnSupersede> parse_own_supersede(std::string_view text);

}  // namespace kelno::loop
