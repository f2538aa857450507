#pragma once
// Line-oriented exports: lines cut at line feeds (a carriage return before
// one dropped), numbered from 1 counting blank lines, each trimmed of white
// space; blank lines are left out of the result but keep their numbers.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace kelno::store {

std::vector<std::pair<std::size_t, std::string_view>> export_lines(std::string_view text);

}  // namespace kelno::store
