#pragma once
// An agent pack directory read into memory: the manifest's shape checked,
// blobs read and hashed, registry rows formed, grain files read and their
// "blob:" references rewritten. Reads files only; refusals are plain texts
// that the callers turn into PCK-E001.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::pack {

struct Blob {
  std::string file;     // as the manifest writes it
  std::string content;  // the file's bytes
  std::string address;  // "cas://sha256:" + 64 lowercase hex
};

struct Expectation {
  std::string name;
  std::string hash;  // lowercased, not trimmed
};

struct Entry {
  std::string file;  // as the manifest writes it
  std::string id;
  std::string grain_type;
  std::optional<std::string> expected_hash;  // trimmed, lowercased
  core::Json fields;
};

struct Pack {
  std::filesystem::path dir;
  std::string name;
  std::string version = "0.0.0";
  std::optional<std::string> namespace_;
  std::map<std::string, Blob, std::less<>> blobs;
  std::optional<std::string> bundle;
  std::vector<Expectation> expectations;
  // Meta key ("qry:<name>" / "tpl:<name>") to the row text stored there.
  std::map<std::string, std::string, std::less<>> registry;
  // Template name to the parent it extends when that parent is not the
  // pack's own and not built in: the install checks it against the memory.
  std::map<std::string, std::string, std::less<>> template_parents_outside;
  std::vector<Entry> entries;
  std::optional<core::Json> host;
  std::vector<std::string> unread_keys;  // ascending
};

std::expected<Pack, std::string> read_pack(const std::filesystem::path& dir);

// The directory every path of the pack is resolved against: `dir` with its
// links resolved (as given when it cannot be).
std::filesystem::path pack_root(const std::filesystem::path& dir);
// Where `file`, a path the manifest names, lies: refused unless that is
// inside `root` (a path from pack_root); an absolute path never is. A pack
// reads only files of its own directory.
std::expected<std::filesystem::path, std::string> resolve_inside(const std::filesystem::path& root,
                                                                 const std::string& file);

// Replaces every "blob:<name>" string among the values of `fields` (at any
// depth) by that blob's address; an undeclared name is refused.
std::expected<void, std::string> resolve_blob_refs(core::Json& fields,
                                                   const std::map<std::string, Blob, std::less<>>& blobs,
                                                   const std::string& file);

}  // namespace kelno::pack
