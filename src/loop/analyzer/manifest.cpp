#include "loop/analyzer/manifest.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "loop/analyzer/analyzer_math.hpp"
#include "loop/analyzer/analyzer_text.hpp"

namespace kelno::loop {
namespace {

LoopError param_error(std::string detail) { return LoopError(LoopErrorKind::AnalyzerParam, std::move(detail)); }

LoopError wrong_type(const std::string& name, std::string_view expected, const core::Json& value) {
  return param_error(name + ": expected " + std::string(expected) + ", got " + core::write_sorted(value));
}

// The value as a signed 64-bit integer when it is a JSON integer that fits.
std::optional<std::int64_t> as_i64(const core::Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> as_f64(const core::Json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

struct Check {
  const core::Json& value;

  std::optional<LoopError> operator()(const BoolParam& p) const {
    if (!value.is_boolean()) return wrong_type(p.name, "bool", value);
    return std::nullopt;
  }
  std::optional<LoopError> operator()(const IntParam& p) const {
    const auto v = as_i64(value);
    if (!v) return wrong_type(p.name, "integer", value);
    if (*v < p.min || *v > p.max) {
      return param_error(p.name + ": " + std::to_string(*v) + " out of range [" + std::to_string(p.min) + ", " +
                         std::to_string(p.max) + "]");
    }
    return std::nullopt;
  }
  std::optional<LoopError> operator()(const FloatParam& p) const {
    const auto v = as_f64(value);
    if (!v) return wrong_type(p.name, "number", value);
    if (!(*v >= p.min && *v <= p.max)) {
      return param_error(p.name + ": " + format_bound(*v) + " out of range [" + format_bound(p.min) + ", " +
                         format_bound(p.max) + "]");
    }
    return std::nullopt;
  }
  std::optional<LoopError> operator()(const TextParam& p) const {
    if (!value.is_string()) return wrong_type(p.name, "string", value);
    const std::size_t length = scalar_length(value.get_ref<const std::string&>());
    if (length > p.max_len) {
      return param_error(p.name + ": length " + std::to_string(length) + " exceeds max " + std::to_string(p.max_len));
    }
    return std::nullopt;
  }
  std::optional<LoopError> operator()(const ChoiceParam& p) const {
    if (!value.is_string()) return wrong_type(p.name, "string", value);
    const auto& text = value.get_ref<const std::string&>();
    for (const std::string& option : p.options)
      if (option == text) return std::nullopt;
    std::string list = "[";
    for (std::size_t i = 0; i < p.options.size(); ++i) {
      if (i > 0) list += ", ";
      list += core::quote_debug(p.options[i]);
    }
    list += ']';
    return param_error(p.name + ": " + core::quote_debug(text) + " not in " + list);
  }
  std::optional<LoopError> operator()(const DurationParam& p) const {
    const auto v = as_i64(value);
    if (!v) return wrong_type(p.name, "integer seconds", value);
    if (*v < 0) return param_error(p.name + ": duration " + std::to_string(*v) + " must be non-negative");
    return std::nullopt;
  }
};

}  // namespace

LoopResult<ParamMap> AnalyzerManifest::resolve_params(const core::Json& overrides) const {
  const bool any = overrides.is_object() && !overrides.empty();
  if (any) {
    // Object keys iterate in byte order, so the first unknown one found is
    // the smallest; nothing else is checked until every key is known.
    for (const auto& [key, value] : overrides.items()) {
      bool known = false;
      for (const ParamSpec& spec : params)
        if (param_name(spec) == key) {
          known = true;
          break;
        }
      if (!known) return std::unexpected(param_error("unknown parameter " + core::quote_debug(key)));
    }
  }
  ParamMap out = core::Json::object();
  for (const ParamSpec& spec : params) {
    const std::string& name = param_name(spec);
    if (any) {
      if (auto it = overrides.find(name); it != overrides.end()) {
        if (auto refused = std::visit(Check{*it}, spec)) return std::unexpected(std::move(*refused));
        out[name] = *it;
        continue;
      }
    }
    out[name] = param_default(spec);
  }
  return out;
}

std::string_view AnalyzerManifest::policy_key() const {
  const std::string_view whole(id);
  return whole.substr(0, whole.find('/'));
}

}  // namespace kelno::loop
