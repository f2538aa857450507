#include "store/edges/memory_command.hpp"

#include <optional>

#include "core/text/fill.hpp"

namespace kelno::store {

namespace {

std::optional<std::string> string_member(const core::Json& document, std::string_view key) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_member(const core::Json& document, std::string_view key) {
  return string_member(document, key).value_or(std::string{});
}

std::uint64_t line_member(const core::Json& document, std::string_view key) {
  if (!document.is_object()) return 0;
  auto it = document.find(key);
  if (it == document.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value >= 0 ? static_cast<std::uint64_t>(value) : 0;
  }
  return 0;
}

}  // namespace

MemoryCommand MemoryCommand::read(const core::Json& document) {
  MemoryCommand c;
  c.command = text_member(document, "command");
  c.path = text_member(document, "path");
  c.file_text = text_member(document, "file_text");
  c.old_str = text_member(document, "old_str");
  c.new_str = text_member(document, "new_str");
  c.insert_line = line_member(document, "insert_line");
  c.insert_text = text_member(document, "insert_text");
  c.old_path = string_member(document, "old_path").value_or(c.path);
  c.new_path = text_member(document, "new_path");
  return c;
}

core::Result<void> check_memory_path(std::string_view path) {
  const bool accepted = path.starts_with(kMemoryRoot) && path.find("..") == std::string_view::npos &&
                        path.find("//") == std::string_view::npos;
  if (accepted) return {};
  return std::unexpected(
      core::KelnoError::validation(core::fill("path must live under {} (got '{}')", {kMemoryRoot, path})));
}

bool is_directory_path(std::string_view path) { return path == kMemoryRoot || path.ends_with('/'); }

std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = content.size();
    std::string_view line = content.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (last) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace kelno::store
