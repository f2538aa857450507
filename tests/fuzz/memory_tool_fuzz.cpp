// The memory tool's commands, as a model sends them: one JSON command a
// line, run in order on a scratch memory. The oracle is a plain model of the
// tool written out below, which reads each command itself, applies its own
// path rules, and keeps the files (path to text): for every command it says
// the answer (the result text, or the refusal's text), and after every
// command the files it named read as it says. The path rules:
//   a path the commands write or read: the root "/memories", or
//     "/memories/" and segments joined by "/" (a final "/" names a
//     directory), no segment empty or "." or holding a control character,
//     and ".." nowhere;
//   a path a command only erases or moves away (delete, rename's old path):
//     its first 9 bytes are "/memories", with ".." and "//" nowhere;
//   a file is never created under the root or a directory path (create,
//     rename's new path).
// Texts beyond ASCII may be normalised by the store: such a file's text is
// taken from the store once written, and a command naming a path beyond
// ASCII ends the model's part of the input.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "store/edges/memory_tool.hpp"
#include "fuzz_support.hpp"
#include "plain_json.hpp"
#include "scratch_memory.hpp"

using namespace kelno;
using fuzz::PlainNode;

namespace {

using K = PlainNode::Kind;
using Files = std::map<std::string, std::string>;
constexpr std::string_view kRoot = "/memories";

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

bool erasable(std::string_view p) {
  return p.starts_with(kRoot) && p.find("..") == std::string_view::npos && p.find("//") == std::string_view::npos;
}

bool usable(std::string_view p) {
  if (!erasable(p)) return false;
  if (p == kRoot) return true;
  if (p[kRoot.size()] != '/') return false;
  std::string_view rest = p.substr(kRoot.size() + 1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || control(seg)) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

bool directory(std::string_view p) { return p == kRoot || p.ends_with('/'); }

// The command as the model reads it: a member counts only as a JSON string
// (the later of a repeated key); insert_line is a non-negative integer.
struct Command {
  std::string command, path, file_text, old_str, new_str, insert_text, old_path, new_path;
  std::uint64_t insert_line = 0;
};

const PlainNode* last_member(const PlainNode& doc, std::string_view key) {
  const PlainNode* found = nullptr;
  if (doc.is(K::Object))
    for (const auto& [k, v] : doc.members)
      if (k == key) found = &v;
  return found;
}

std::optional<std::string> string_member(const PlainNode& doc, std::string_view key) {
  const PlainNode* v = last_member(doc, key);
  if (v == nullptr || !v->is(K::String)) return std::nullopt;
  return v->text;
}

std::uint64_t line_member(const PlainNode& doc) {
  const PlainNode* v = last_member(doc, "insert_line");
  if (v == nullptr) return 0;
  if (v->is(K::Unsigned)) return v->u;
  if (!v->is(K::Float) || !std::isfinite(v->f) || v->f < 0 || std::trunc(v->f) != v->f) return 0;
  return v->f >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v->f);
}

Command read_command(const PlainNode& doc) {
  Command c;
  c.command = string_member(doc, "command").value_or("");
  c.path = string_member(doc, "path").value_or("");
  c.file_text = string_member(doc, "file_text").value_or("");
  c.old_str = string_member(doc, "old_str").value_or("");
  c.new_str = string_member(doc, "new_str").value_or("");
  c.insert_line = line_member(doc);
  c.insert_text = string_member(doc, "insert_text").value_or("");
  c.old_path = string_member(doc, "old_path").value_or(c.path);
  c.new_path = string_member(doc, "new_path").value_or("");
  return c;
}

std::vector<std::string> lines_of(std::string_view content) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t nl = content.find('\n', start);
    std::string piece(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (piece.ends_with('\r')) piece.pop_back();
    out.push_back(std::move(piece));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The answer: the result text, or the refusal's text (ok false).
struct Answer {
  bool ok;
  std::string text;
};
Answer refused(std::string text) { return {false, std::move(text)}; }
Answer outside(std::string_view p) { return refused("path must live under /memories (got '" + std::string(p) + "')"); }
Answer not_found(std::string_view p) { return refused("file not found: " + std::string(p)); }
// A name holding a NUL is refused by the store before any lookup: no file
// can be named so, and no backend could hold the name.
Answer missing(std::string_view p) {
  if (p.find('\0') != std::string_view::npos)
    return refused("a subject, relation, object, namespace, session or run id contains null bytes, which are not "
                   "permitted in text fields");
  return not_found(p);
}

Answer view(const Command& c, const Files& files) {
  if (directory(c.path)) {
    const std::string prefix = c.path == kRoot ? std::string(kRoot) + "/" : c.path;
    std::vector<std::string> listed;
    for (const auto& [path, text] : files)
      if (path.starts_with(prefix)) listed.push_back(path);
    return {true, "Directory: " + c.path + "\n" + (listed.empty() ? "(empty)" : joined(listed))};
  }
  const auto it = files.find(c.path);
  if (it == files.end()) return not_found(c.path);
  std::vector<std::string> numbered;
  const auto lines = lines_of(it->second);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string n = std::to_string(i + 1);
    numbered.push_back(std::string(n.size() < 4 ? 4 - n.size() : 0, ' ') + n + ": " + lines[i]);
  }
  return {true, joined(numbered)};
}

Answer str_replace(const Command& c, Files& files) {
  std::string& text = files.at(c.path);
  std::size_t count = 0;
  std::size_t first = std::string::npos;
  for (std::size_t at = c.old_str.empty() ? std::string::npos : text.find(c.old_str); at != std::string::npos;
       at = text.find(c.old_str, at + c.old_str.size())) {
    if (count++ == 0) first = at;
  }
  if (count == 0) return refused("old_str not found in file");
  if (count > 1) return refused("old_str appears " + std::to_string(count) + " times \u2014 must be unique");
  text.replace(first, c.old_str.size(), c.new_str);
  return {true, "Replaced text in " + c.path};
}

Answer insert(const Command& c, Files& files) {
  auto lines = lines_of(files.at(c.path));
  const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(c.insert_line, lines.size()));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), c.insert_text);
  files[c.path] = joined(lines);
  return {true, "Inserted at line " + std::to_string(at) + " in " + c.path};
}

// What the tool must answer, with the model's files changed as the command
// changes them when it succeeds.
Answer model(const Command& c, Files& files) {
  const std::string& p = c.path;
  if (c.command == "view") return usable(p) ? view(c, files) : outside(p);
  if (c.command == "create") {
    if (!usable(p)) return outside(p);
    if (directory(p)) return refused("create requires a file path");
    const bool had = files.contains(p);
    files[p] = c.file_text;
    return {true, (had ? "Overwrote (new version of) " : "Created ") + p};
  }
  if (c.command == "str_replace" || c.command == "insert") {
    if (!usable(p)) return outside(p);
    if (!files.contains(p)) return not_found(p);
    return c.command == "insert" ? insert(c, files) : str_replace(c, files);
  }
  if (c.command == "delete") {
    if (!erasable(p)) return outside(p);
    if (p == kRoot) return refused("refusing to delete the root");
    if (files.erase(p) == 0) return missing(p);
    return {true, "Deleted " + p + " ("};  // the version count is the store's
  }
  if (c.command == "rename") {
    if (!erasable(c.old_path)) return outside(c.old_path);
    if (!usable(c.new_path)) return outside(c.new_path);
    // A file under the root or a directory path would list nowhere.
    if (directory(c.new_path)) return refused("rename requires a file path");
    const auto from = files.find(c.old_path);
    if (from == files.end()) return missing(c.old_path);
    if (files.contains(c.new_path)) return refused("target exists: " + c.new_path);
    std::string text = std::move(from->second);
    files.erase(from);
    files[c.new_path] = std::move(text);
    return {true, "Renamed " + c.old_path + " \u2192 " + c.new_path};
  }
  return refused("unknown memory command: " + c.command);
}

std::optional<std::string> stored(store::MemoryTool& tool, const std::string& path) {
  auto head = tool.stored_head(path);
  // No file is named with a NUL, and the store refuses to look such a name up.
  if (path.find('\0') != std::string::npos) {
    FUZZ_CHECK(!head.has_value());
    return std::nullopt;
  }
  FUZZ_CHECK(head.has_value());
  if (!*head) return std::nullopt;
  return (*head)->content;
}

// The store's file against the model's; a text beyond ASCII is taken from
// the store (which may have normalised it), then followed.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  static fuzz::ScratchMemory& memory = fuzz::ScratchMemory::instance("memory-tool", 256);
  std::string ns;
  store::Kelno& store = memory.next(ns);
  store::MemoryTool tool(store, ns);
  Files files;
  std::string_view rest = fuzz::as_text(data, size);
  bool modelled = true;
  for (int step = 0; step < 12 && !rest.empty(); ++step) {
    const auto [line, after] = fuzz::split_once(rest, "\n");
    rest = after;
    const auto document = core::parse_json(line, core::DuplicateKeys::KeepLast);
    if (!document) continue;
    const auto plain = fuzz::plain_parse(line);
    const Command c = plain ? read_command(*plain) : Command{};
    if (!plain || !ascii(c.path) || !ascii(c.old_path) || !ascii(c.new_path)) modelled = false;
    const auto result = tool.execute(*document);
    if (!modelled) continue;
    const Answer want = model(c, files);
    FUZZ_CHECK(result.has_value() == want.ok);
    if (result) {
      FUZZ_CHECK(c.command == "delete" ? result->starts_with(want.text) : *result == want.text);
    } else {
      FUZZ_CHECK(result.error().code() == "VAL-E001" && result.error().payload() == want.text);
    }
    for (const std::string* path : {&c.path, &c.old_path, &c.new_path}) check_path(tool, files, *path);
  }
  return 0;
}
