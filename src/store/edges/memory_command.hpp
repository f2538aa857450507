#pragma once
// The command object of the memory tool as the tool reads it, the path rule
// every command applies, and the line model of view and insert.
//
// Keys read (a value counts only when it is a JSON string, else the
// default, the empty text, applies):
//   "command"      every command
//   "path"         view, create, str_replace, insert, delete; rename's
//                  fallback for "old_path"
//   "file_text"    create
//   "old_str", "new_str"   str_replace
//   "insert_line"  insert: a JSON number that is a non-negative integer,
//                  else 0 (negative, fractional and non-number values too)
//   "insert_text"  insert
//   "old_path", "new_path" rename
// Other keys are ignored; a document that is not an object has no keys.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "core/result.hpp"

namespace kelno::store {

// The directory every memory file lives under; the path itself is the root.
inline constexpr std::string_view kMemoryRoot = "/memories";

struct MemoryCommand {
  std::string command;
  std::string path;
  std::string file_text;
  std::string old_str;
  std::string new_str;
  std::uint64_t insert_line = 0;
  std::string insert_text;
  std::string old_path;
  std::string new_path;

  // The command as read, its paths (path, old_path, new_path) in NFC, the
  // one form the memory stores names in: a file is then reached by the path
  // it was created with whichever form a later command spells it in.
  // (A path that is not well-formed UTF-8 stays as given: no stored name
  // has that form.)
  static MemoryCommand read(const core::Json& document);
};

// A path is the root "/memories" itself, or the root, "/" and one or more
// segments joined by "/", with an optional final "/" that names a directory.
// A segment is never empty nor ".", and holds no control character (C0, DEL
// or C1, NUL included); ".." is refused anywhere, so a name with two dots in
// a row is refused too. VAL-E001 "path must live under /memories (got
// '{path}')".
core::Result<void> check_memory_path(std::string_view path);

// The looser rule of older builds: the first 9 bytes are "/memories" and
// neither ".." nor "//" occurs. Files those builds stored under paths the
// rule above refuses stay reachable for the commands that only move or erase
// a file (delete, and rename's old path).
core::Result<void> check_erasable_memory_path(std::string_view path);

// The root, or a path ending in "/".
bool is_directory_path(std::string_view path);

// The content cut at every "\n"; a "\r" ending a piece goes with it; the
// empty piece after a final "\n" is not a line; empty content has none.
std::vector<std::string_view> split_lines(std::string_view content);

}  // namespace kelno::store
