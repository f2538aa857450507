#include "store/edges/migrate/export_lines.hpp"

#include "core/text/trim.hpp"

namespace kelno::store {

std::vector<std::pair<std::size_t, std::string_view>> export_lines(std::string_view text) {
  std::vector<std::pair<std::size_t, std::string_view>> out;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (!line.empty()) out.emplace_back(number, line);
  }
  return out;
}

}  // namespace kelno::store
