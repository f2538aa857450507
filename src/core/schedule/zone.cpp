#include "core/schedule/zone.hpp"

#include <string>

namespace kelno::core::schedule {

bool is_zone_name_shape(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  // With '.' outside the alphabet no ".." can appear; keep the rule explicit
  // in case the alphabet ever grows.
  return name.find("..") == std::string_view::npos;
}

std::optional<cctz::time_zone> load_zone(std::string_view name) {
  if (!is_zone_name_shape(name)) return std::nullopt;
  // The loader's own alias for the process's local zone is not a zone name.
  if (name == "localtime") return std::nullopt;
  cctz::time_zone tz;
  if (!cctz::load_time_zone(std::string(name), &tz)) return std::nullopt;
  return tz;
}

}  // namespace kelno::core::schedule
