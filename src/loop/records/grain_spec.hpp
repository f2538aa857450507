#pragma once
// A grain the loop asks its store adapter to write: a grain-type name, a
// namespace and named JSON fields. The spec carries no validation: what the
// fields mean is the adapter's rule.
#include <string>
#include <string_view>
#include <utility>

#include "core/json/json_value.hpp"

namespace kelno::loop {

struct GrainSpec {
  std::string grain_type;
  std::string ns;
  core::Json fields = core::Json::object();  // keys in byte order, one value each

  GrainSpec(std::string_view type, std::string_view namespace_name) : grain_type(type), ns(namespace_name) {}

  // Sets a field, replacing an earlier value of the same name (names compare
  // bytewise, so letter case makes two names).
  GrainSpec with_field(std::string_view name, core::Json value) && {
    fields[std::string(name)] = std::move(value);
    return std::move(*this);
  }
  GrainSpec& set(std::string_view name, core::Json value) {
    fields[std::string(name)] = std::move(value);
    return *this;
  }

  friend bool operator==(const GrainSpec&, const GrainSpec&) = default;
};

// The namespace every loop grain is written to.
inline constexpr std::string_view kLoopNamespace = "kelno-loop";

}  // namespace kelno::loop
