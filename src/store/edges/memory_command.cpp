/*
 * Turns the tool's JSON into a MemoryCommand and supplies the path and line rules that the
 * commands apply to it. Reading never fails: a missing or mistyped member becomes a default, and a
 * bad path is refused only when a command calls one of the two path checks. Paths are normalized
 * while reading, so the checks and lookups that follow see the normalized spelling.
 */
#include "store/edges/memory_command.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "core/text/fill.hpp"
#include "core/text/unicode.hpp"

namespace kelno::store {

namespace {

// Keeps an absent member apart from an empty string, which the "old_path" fallback depends on;
// text_member folds the two together.
std::optional<std::string> string_member(const core::Json& document, std::string_view key) {
  if (!document.is_object()) return std::nullopt;
  auto it = document.find(key);
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_member(const core::Json& document, std::string_view key) {
  return string_member(document, key).value_or(std::string{});
}

// A line number is any non-negative integer, however wide: the reader keeps
// integers past 64 bits (and exponent forms) as doubles, and those still
// name a line at or past the end. Negative, fractional and non-number values
// mean line 0.
std::uint64_t line_member(const core::Json& document, std::string_view key) {
  if (!document.is_object()) return 0;
  auto it = document.find(key);
  if (it == document.end()) return 0;
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // one above the signed maximum would not survive the int64 read.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value >= 0 ? static_cast<std::uint64_t>(value) : 0;
  }
  if (it->is_number_float()) {
    const double value = it->get<double>();
    if (!std::isfinite(value) || value < 0 || std::trunc(value) != value) return 0;
    constexpr double kPastUnsigned = 18446744073709551616.0;  // 2^64
    // Converting a double of 2^64 or more to uint64 is undefined, hence the clamp before the cast.
    return value >= kPastUnsigned ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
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
  // Only an absent or non-string "old_path" falls back; an explicit "" stays empty. The copy is
  // taken before the loop below, which normalizes it as well.
  c.old_path = string_member(document, "old_path").value_or(c.path);
  c.new_path = text_member(document, "new_path");
  for (std::string* path : {&c.path, &c.old_path, &c.new_path}) {
    if (core::is_nfc(*path)) continue;
    if (auto normal = core::to_nfc(*path)) *path = std::move(*normal);
  }
  return c;
}

namespace {

core::KelnoError outside_the_tree(std::string_view path) {
  return core::KelnoError::validation(core::fill("path must live under {} (got '{}')", {kMemoryRoot, path}));
}

// The root is tested as a bare prefix, so "/memoriesX" passes here; check_memory_path adds the
// test for the slash.
bool older_rule_accepts(std::string_view path) {
  return path.starts_with(kMemoryRoot) && path.find("..") == std::string_view::npos &&
         path.find("//") == std::string_view::npos;
}

// C0 controls, DEL, and the C1 controls as UTF-8 encodes them (C2 80..9F).
bool holds_control(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto byte = static_cast<unsigned char>(segment[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // C2 alone is no control: C2 85 is refused, C2 A0 is accepted.
    if (byte == 0xC2 && i + 1 < segment.size()) {
      const auto next = static_cast<unsigned char>(segment[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

core::Result<void> check_memory_path(std::string_view path) {
  if (!older_rule_accepts(path)) return std::unexpected(outside_the_tree(path));
  // Must precede the next test, which reads the byte just after the root and would run past the
  // end of a path that is the root itself.
  if (path == kMemoryRoot) return {};
  if (path[kMemoryRoot.size()] != '/') return std::unexpected(outside_the_tree(path));
  std::string_view rest = path.substr(kMemoryRoot.size() + 1);
  // Segment by segment; an empty last one is the "/" of a directory.
  while (!rest.empty()) {
    // For "/memories/a/b/" the rest goes "a/b/", "b/", then empty, which ends the loop and accepts
    // the path. "/memories/./a" stops at its first segment.
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || holds_control(segment)) return std::unexpected(outside_the_tree(path));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

core::Result<void> check_erasable_memory_path(std::string_view path) {
  if (older_rule_accepts(path)) return {};
  return std::unexpected(outside_the_tree(path));
}

bool is_directory_path(std::string_view path) { return path == kMemoryRoot || path.ends_with('/'); }

// The lines are views into `content`, which must outlive them. "a\r\nb\n" gives "a" and "b"; "\n"
// gives one empty line.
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
