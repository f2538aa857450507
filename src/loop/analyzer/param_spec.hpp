#pragma once
// The parameters an analyzer declares, and how host overrides are checked
// against them. Six kinds; each has a name (the key of the parameter map and
// of overrides, compared exactly) and a description. Bounds are inclusive.
// Declared defaults are not checked against their own bounds.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::loop {

struct BoolParam {
  std::string name;
  std::string description;
  bool default_value = false;
  friend bool operator==(const BoolParam&, const BoolParam&) = default;
};
struct IntParam {
  std::string name;
  std::string description;
  std::int64_t default_value = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
  friend bool operator==(const IntParam&, const IntParam&) = default;
};
struct FloatParam {
  std::string name;
  std::string description;
  double default_value = 0.0;  // written as null when not finite
  double min = 0.0;
  double max = 0.0;
  friend bool operator==(const FloatParam&, const FloatParam&) = default;
};
struct TextParam {
  std::string name;
  std::string description;
  std::string default_value;
  std::uint64_t max_len = 0;  // in Unicode scalar values
  friend bool operator==(const TextParam&, const TextParam&) = default;
};
struct ChoiceParam {
  std::string name;
  std::string description;
  std::string default_value;
  std::vector<std::string> options;  // compared byte for byte
  friend bool operator==(const ChoiceParam&, const ChoiceParam&) = default;
};
struct DurationParam {
  std::string name;
  std::string description;
  std::int64_t default_seconds = 0;  // overrides must not be negative
  friend bool operator==(const DurationParam&, const DurationParam&) = default;
};

using ParamSpec = std::variant<BoolParam, IntParam, FloatParam, TextParam, ChoiceParam, DurationParam>;

const std::string& param_name(const ParamSpec& spec);
const std::string& param_description(const ParamSpec& spec);
// The default as it is entered into a resolved map.
core::Json param_default(const ParamSpec& spec);

// A resolved parameter map: a JSON object, keys in byte order, exactly one
// entry per declared parameter.
using ParamMap = core::Json;

}  // namespace kelno::loop
