#pragma once
// The memory tool: file-like commands (view, create, str_replace, insert,
// delete, rename) over notes that a model keeps under "/memories". A file is
// not stored as a file: it is the current head of (path, "memory_file") in
// the tool's namespace, and every edit is a new Fact version superseding
// the previous one, so a file's history is its supersession chain and its
// content is recalled like any other memory.
//
// One version:
//   subject         the path, exactly as given
//   relation        "memory_file"
//   object          version_key(stored text)
//   namespace       the tool's namespace
//   context         {"content": stored text}
//   embedding_text  clip_et(stored text)
//   source_type     "agent", except on the first version written by rename
//   derived_from    on that rename version: the old path's head address
// The stored text is the text handed in after the namespace's ingress step.
//
// The caller holds the store mutex for the whole command, so the head read
// and the version write of one command see no interleaved change.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/grain/observation.hpp"
#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;
struct MemoryCommand;

inline constexpr std::string_view kMemoryFileRelation = "memory_file";

// A file as read: its head's address and its content (the text under
// "content" in the head's context; the empty text when the context is not
// an object or that member is missing or not a string).
struct MemoryFile {
  core::Hash hash;
  std::string content;
};

// Short-lived: built per command over a borrowed store; keeps nothing
// between calls.
class MemoryTool {
 public:
  // The tier-2 record of erasing one version (by its address); each erased
  // version's record is written in the version's own erasure transaction.
  using VersionAudit = std::function<core::Observation(const core::Hash&)>;

  MemoryTool(Kelno& store, std::string ns, VersionAudit audit = {})
      : store_(store), ns_(std::move(ns)), audit_(std::move(audit)) {}
  MemoryTool(const MemoryTool&) = delete;
  MemoryTool& operator=(const MemoryTool&) = delete;

  // The result text of the command, or its refusal: the tool's own are
  // VAL-E001, errors of the store operations underneath pass unchanged.
  core::Result<std::string> execute(const core::Json& command);

  // The head as a reader sees it (through the egress step): what view shows.
  core::Result<std::optional<MemoryFile>> head(std::string_view path);
  // The head as stored: what an edit starts from, so that placeholder
  // tokens of an egress policy are never written back into the file.
  core::Result<std::optional<MemoryFile>> stored_head(std::string_view path);
  // A new version of `path` holding `text` (source type "agent"):
  // superseding `previous` when given, else added.
  core::Result<core::Hash> write_version(std::string_view path, std::string_view text,
                                         const std::optional<core::Hash>& previous);

 private:
  core::Result<std::string> view(const MemoryCommand& c);
  core::Result<std::string> create(const MemoryCommand& c);
  core::Result<std::string> str_replace(const MemoryCommand& c);
  core::Result<std::string> insert(const MemoryCommand& c);
  core::Result<std::string> remove(const MemoryCommand& c);
  core::Result<std::string> rename(const MemoryCommand& c);
  // Whether `target`'s current version is the one a rename of `old_file`
  // wrote (and the rename has not finished erasing the old path).
  core::Result<bool> written_by_rename_of(const std::optional<MemoryFile>& target, const MemoryFile& old_file);

  // The stored head of a path that must exist ("file not found: {path}").
  core::Result<MemoryFile> existing(std::string_view path);
  // Erases every version of the path, newest first; the first failure ends
  // the walk (earlier erasures stay). Returns the number of versions read.
  core::Result<std::size_t> erase_all(std::string_view path);

  Kelno& store_;
  std::string ns_;
  VersionAudit audit_;
};

}  // namespace kelno::store
