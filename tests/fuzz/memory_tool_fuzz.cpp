// The memory tool's commands, as a model sends them: one JSON command a
// line, run in order on a scratch memory. The target keeps its own plain
// model of the files (path to text) and applies each command the tool
// accepts to it; after every command the files it named read as the model
// says, and a refused command changes none of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "store/edges/memory_command.hpp"
#include "store/edges/memory_tool.hpp"
#include "fuzz_support.hpp"
#include "scratch_memory.hpp"

using namespace kelno;

namespace {

using Files = std::map<std::string, std::string>;

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::string> stored(store::MemoryTool& tool, const std::string& path) {
  auto head = tool.stored_head(path);
  FUZZ_CHECK(head.has_value());
  if (!*head) return std::nullopt;
  return (*head)->content;
}

// The model's file, or none; a text the store may have normalised
// (anything beyond ASCII) is taken from the store once, then followed.
void check_path(store::MemoryTool& tool, Files& files, const std::string& path) {
  if (path.empty()) return;
  const auto found = stored(tool, path);
  const auto it = files.find(path);
  if (it == files.end()) {
    FUZZ_CHECK(!found.has_value());
    return;
  }
  FUZZ_CHECK(found.has_value());
  if (ascii(it->second))
    FUZZ_CHECK(*found == it->second);
  else
    it->second = *found;
}

void apply(const store::MemoryCommand& c, Files& files) {
  if (c.command == "create") {
    files[c.path] = c.file_text;
  } else if (c.command == "str_replace") {
    std::string& text = files.at(c.path);
    text.replace(text.find(c.old_str), c.old_str.size(), c.new_str);
  } else if (c.command == "insert") {
    std::vector<std::string_view> lines = store::split_lines(files.at(c.path));
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(c.insert_line, lines.size()));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), c.insert_text);
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined.append(lines[i]);
    }
    files[c.path] = std::move(joined);
  } else if (c.command == "delete") {
    files.erase(c.path);
  } else if (c.command == "rename") {
    const std::string& from = c.old_path.empty() ? c.path : c.old_path;
    std::string text = files.at(from);
    files.erase(from);
    files[c.new_path] = std::move(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  static fuzz::ScratchMemory& memory = fuzz::ScratchMemory::instance("memory-tool", 256);
  std::string ns;
  store::Kelno& store = memory.next(ns);
  store::MemoryTool tool(store, ns);
  Files files;
  std::string_view rest = fuzz::as_text(data, size);
  for (int step = 0; step < 12 && !rest.empty(); ++step) {
    const auto [line, after] = fuzz::split_once(rest, "\n");
    rest = after;
    const auto document = core::parse_json(line, core::DuplicateKeys::KeepLast);
    if (!document) continue;
    const store::MemoryCommand c = store::MemoryCommand::read(*document);
    const std::string from = c.command == "rename" && c.old_path.empty() ? c.path : c.old_path;
    // What the model knows of the named files before the command: a file it
    // has not seen is absent (each input starts in an empty namespace).
    const bool known = (c.command != "str_replace" && c.command != "insert") || files.contains(c.path);
    const auto result = tool.execute(*document);
    if (result) {
      FUZZ_CHECK(known || c.command == "view");
      if (c.command == "rename") FUZZ_CHECK(files.contains(from) && !files.contains(c.new_path));
      if (c.command == "delete") FUZZ_CHECK(files.contains(c.path));
      apply(c, files);
    }
    for (const std::string* path : {&c.path, &from, &c.new_path}) check_path(tool, files, *path);
  }
  return 0;
}
