#pragma once
// Message texts from templates: each "{}" of the template takes the next
// argument. The standard library of the toolchain has no std::format yet.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kelno::core {

inline std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  auto arg = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

inline std::string num(std::int64_t v) { return std::to_string(v); }
inline std::string num_u(std::uint64_t v) { return std::to_string(v); }

}  // namespace kelno::core
