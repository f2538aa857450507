#include "loop/analyzer/param_spec.hpp"

#include <cmath>

namespace kelno::loop {

const std::string& param_name(const ParamSpec& spec) {
  return std::visit([](const auto& p) -> const std::string& { return p.name; }, spec);
}

const std::string& param_description(const ParamSpec& spec) {
  return std::visit([](const auto& p) -> const std::string& { return p.description; }, spec);
}

core::Json param_default(const ParamSpec& spec) {
  struct Visitor {
    core::Json operator()(const BoolParam& p) const { return p.default_value; }
    core::Json operator()(const IntParam& p) const { return p.default_value; }
    core::Json operator()(const FloatParam& p) const {
      return std::isfinite(p.default_value) ? core::Json(p.default_value) : core::Json(nullptr);
    }
    core::Json operator()(const TextParam& p) const { return p.default_value; }
    core::Json operator()(const ChoiceParam& p) const { return p.default_value; }
    core::Json operator()(const DurationParam& p) const { return p.default_seconds; }
  };
  return std::visit(Visitor{}, spec);
}

}  // namespace kelno::loop
