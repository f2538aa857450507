/*
 * Combines a newly written value with the current one by reducer name. The arithmetic reducers
 * read both operands as doubles and turn the result back into JSON through number(), while the
 * others work on the JSON values directly. No state is kept between calls.
 */
#include "run/reducers.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace kelno::run {
namespace {

std::optional<double> numeric(const core::Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Unsigned comes first because nlohmann's is_number_integer is also true for unsigned values,
  // and one above the int64 range would not survive the signed read.
  if (v->is_number_unsigned()) return static_cast<double>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return static_cast<double>(v->get<std::int64_t>());
  return v->get<double>();
}

}  // namespace

bool is_builtin(std::string_view name) {
  for (std::string_view b : kBuiltinReducers)
    if (b == name) return true;
  return false;
}

core::Json number(double x) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // 3.0 becomes 3 and 2.5 stays a float, as does 2^53 itself. NaN fails the comparison and ends as
  // null.
  if (std::fabs(x) < kExact && std::trunc(x) == x) {
    if (x >= 0) return static_cast<std::uint64_t>(x);
    return static_cast<std::int64_t>(x);
  }
  if (std::isfinite(x)) return x;
  return nullptr;
}

core::Json reduce_with(std::string_view name, const core::Json* current, const core::Json& value) {
  if (name == "sum" || name == "max" || name == "min") {
    const auto v = numeric(&value);
    // A value that is not a number replaces the current one: "x" summed onto 5 gives "x". If only
    // the current one is not a number, the new value stands alone.
    if (!v) return value;
    const auto c = numeric(current);
    double out = *v;
    if (name == "sum") {
      if (c) out += *c;
    } else if (name == "max") {
      if (c && !(*v > *c)) out = *c;
    } else if (c && !(*v < *c)) {
      out = *c;
    }
    return number(out);
  }
  if (name == "append") {
    core::Json out = current != nullptr && current->is_array() ? *current : core::Json::array();
    // An array is spread, not nested: [1] with [2,3] gives [1,2,3]. A current value that is not an
    // array is dropped.
    if (value.is_array())
      for (const core::Json& e : value) out.push_back(e);
    else
      out.push_back(value);
    return out;
  }
  return value;
}

run_core::step::ReduceFn make_reduce(const std::map<std::string, std::string>& reducers) {
  return [&reducers](std::string_view key, const core::Json* current, const core::Json& value) {
    auto it = reducers.find(std::string(key));
    return reduce_with(it == reducers.end() ? std::string_view("lww") : std::string_view(it->second), current, value);
  };
}

}  // namespace kelno::run
