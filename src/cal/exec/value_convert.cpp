/*
 * Turns values of the query language into JSON for storage, or into plain text or a double for a
 * condition. The JSON side accepts every kind of value and calls itself for arrays, while the two
 * scalar readers accept only fitting kinds and return an error naming the expected type.
 */
#include "cal/exec/value_convert.hpp"

#include <cmath>

#include "cal/ast/box.hpp"

namespace kelno::cal {

core::Json cal_value_to_json(const Value& value) {
  return std::visit(
      overloaded{
          [](const StringValue& v) { return core::Json(v.value); },
          [](const HashValue& v) { return core::Json(v.value); },
          [](const NumberValue& v) {
            // From 2^53 on, neighbouring whole numbers can share one double, so such values stay
            // floats. 3.0 becomes the integer 3, 2.5 stays 2.5. The range test also keeps the cast
            // to int64 defined; NaN fails it and ends as null.
            constexpr double kTwo53 = 9007199254740992.0;
            if (std::fabs(v.value) < kTwo53 && std::trunc(v.value) == v.value) {
              return core::Json(static_cast<std::int64_t>(v.value));
            }
            if (std::isfinite(v.value)) return core::Json(v.value);
            return core::Json(nullptr);
          },
          [](const BooleanValue& v) { return core::Json(v.value); },
          [](const ArrayValue& v) {
            core::Json out = core::Json::array();
            for (const auto& e : v.values) out.push_back(cal_value_to_json(e));
            return out;
          },
          [](const ParameterValue& v) { return core::Json("$" + v.name); },
      },
      value.node);
}

CalResult<std::string> value_to_string(const Value& value) {
  if (const auto* s = std::get_if<StringValue>(&value.node)) return s->value;
  if (const auto* h = std::get_if<HashValue>(&value.node)) return h->value;
  if (const auto* p = std::get_if<ParameterValue>(&value.node)) {
    return std::unexpected(CalError(CalErrorKind::UnboundParameter, {p->name}));
  }
  return std::unexpected(CalError(CalErrorKind::IncompatibleTypes, {"string", diagnostic_value(value)}));
}

CalResult<double> value_to_f64(const Value& value) {
  if (const auto* n = std::get_if<NumberValue>(&value.node)) return n->value;
  return std::unexpected(CalError(CalErrorKind::IncompatibleTypes, {"number", diagnostic_value(value)}));
}

std::optional<core::Json> json_field(const core::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("kind");
  if (it == value.end()) return std::nullopt;
  // A member that holds null comes back as JSON null, not as none.
  return *it;
}

}  // namespace kelno::cal
