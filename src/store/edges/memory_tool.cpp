/*
 * Runs the memory tool's commands over files kept as chains of Fact versions, each holding the
 * path, a key of the text and the full text in its context. execute parses the command and
 * dispatches it; each handler checks its paths before it touches the store. An edit reads the
 * current version, builds the whole new text and supersedes that version, so old contents remain
 * until delete or rename erases the chain. Rename writes the new path first and erases the old one
 * last, and can be run again if it was cut short between the two.
 */
#include "store/edges/memory_tool.hpp"

#include <algorithm>

#include "core/grain/fact.hpp"
#include "core/text/fill.hpp"
#include "store/write/forget_grain.hpp"
#include "store/governance/ingress_transform.hpp"
#include "store/clock.hpp"
#include "store/edges/memory_command.hpp"
#include "store/edges/pair_versions.hpp"
#include "store/edges/version_key.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"

namespace kelno::store {

namespace {

using core::KelnoError;
using core::Result;

// Set by write_version on what create, str_replace and insert store. Rename leaves it off, and
// written_by_rename_of relies on that difference.
constexpr std::string_view kAgentSource = "agent";
// Line numbers of view are right-aligned in at least this many columns.
constexpr std::size_t kLineNumberWidth = 4;

KelnoError refusal(std::string message) { return KelnoError::validation(std::move(message)); }

KelnoError file_not_found(std::string_view path) { return refusal(core::fill("file not found: {}", {path})); }

// A grain without a string "content" reads as an empty file, not as an error.
std::string content_of(const core::DeserializedGrain& grain) {
  const nlohmann::json* context = grain.find("context");
  if (context == nullptr || !context->is_object()) return {};
  auto it = context->find("content");
  return it != context->end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Non-overlapping occurrences, scanning left to right; `needle` is not empty.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  // The search resumes after each match, so "aa" occurs once in "aaa" and twice in "aaaa". An
  // empty needle would never advance.
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::string numbered(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    const std::string number = std::to_string(i + 1);
    if (number.size() < kLineNumberWidth) out.append(kLineNumberWidth - number.size(), ' ');
    out.append(number).append(": ").append(lines[i]);
  }
  return out;
}

// The Fact of one version, after the namespace's ingress step; no source
// type and no derivation yet.
Result<core::Fact> build_version(Kelno& store, std::string_view ns, std::string_view path,
                                 std::string_view text) {
  // An empty result means the ingress step left the text alone. The key, the embedding text and
  // the content below are all built from `stored`, so when the step rewrites the text, the
  // original reaches none of them.
  KELNO_TRY(auto rewritten, ingress_transform_text(store, ns, text));
  const std::string stored = rewritten ? std::move(*rewritten) : std::string(text);
  core::Fact fact(std::string(path), std::string(kMemoryFileRelation), version_key(stored));
  core::GrainCommon& common = fact.common();
  common.namespace_ = std::string(ns);
  common.embedding_text = clip_et(stored);
  common.context = nlohmann::json{{"content", stored}};
  // The store's clock, which a host may pin, as every other write of the
  // store reads it.
  common.created_at = now_ms();
  return fact;
}

}  // namespace

// Command names match exactly, and an absent "command" was read as empty text, so it ends in the
// unknown-command refusal.
Result<std::string> MemoryTool::execute(const core::Json& command) {
  const MemoryCommand c = MemoryCommand::read(command);
  if (c.command == "view") return view(c);
  if (c.command == "create") return create(c);
  if (c.command == "str_replace") return str_replace(c);
  if (c.command == "insert") return insert(c);
  if (c.command == "delete") return remove(c);
  if (c.command == "rename") return rename(c);
  return std::unexpected(refusal(core::fill("unknown memory command: {}", {c.command})));
}

namespace {

std::optional<MemoryFile> file_of(const std::optional<core::DeserializedGrain>& grain) {
  if (!grain) return std::nullopt;
  return MemoryFile{grain->hash, content_of(*grain)};
}

}  // namespace

// Serves view only. The commands that write start from stored_head, which goes through
// latest_stored instead, so an edit is built on the content that call gives.
Result<std::optional<MemoryFile>> MemoryTool::head(std::string_view path) {
  KELNO_TRY(auto grain, latest(store_, ns_, path, kMemoryFileRelation));
  return file_of(grain);
}

Result<std::optional<MemoryFile>> MemoryTool::stored_head(std::string_view path) {
  KELNO_TRY(auto grain, latest_stored(store_, ns_, path, kMemoryFileRelation));
  return file_of(grain);
}

// With `previous` the new version supersedes that grain; without it the path gets a first version.
// Callers pass the hash they just read, which ties the edit to the content it was made from.
Result<core::Hash> MemoryTool::write_version(std::string_view path, std::string_view text,
                                             const std::optional<core::Hash>& previous) {
  KELNO_TRY(core::Fact fact, build_version(store_, ns_, path, text));
  fact.common().source_type = std::string(kAgentSource);
  if (previous) return supersede(store_, *previous, fact);
  return add(store_, fact);
}

Result<MemoryFile> MemoryTool::existing(std::string_view path) {
  KELNO_TRY(auto file, stored_head(path));
  if (!file) return std::unexpected(file_not_found(path));
  return std::move(*file);
}

// Each version is its own erasure (and audit record), oldest first: the
// current version goes last, so an erasure cut short leaves the file as it
// was, only with fewer old versions, never an older content current, and
// the same delete run again erases the rest.
Result<std::size_t> MemoryTool::erase_all(std::string_view path) {
  // The chain comes with the current version first, and reversing it gives the order described
  // above.
  KELNO_TRY(auto versions, version_chain(store_, ns_, path, kMemoryFileRelation));
  std::reverse(versions.begin(), versions.end());
  for (const core::Hash& version : versions) {
    // Without an audit callback each version goes through the plain forget, which refuses on a
    // legal hold. The first failure ends the loop, and versions already erased stay erased.
    if (!audit_) {
      KELNO_TRY_VOID(forget(store_, version));
      continue;
    }
    // Adapts audit_, which wants only the version's hash, to the wider callback type. It captures
    // the loop variable by reference, so it must not outlive this iteration.
    const ErasureAudit audit = [&](std::uint64_t, const std::optional<HoldRecord>&, std::span<const core::Hash>) { return audit_(version); };
    KELNO_TRY_VOID(forget_maybe_overriding(store_, version, std::nullopt, &audit));
  }
  // Zero when the path has no versions: remove reports that as a missing file.
  return versions.size();
}

Result<std::string> MemoryTool::view(const MemoryCommand& c) {
  KELNO_TRY_VOID(check_memory_path(c.path));
  if (is_directory_path(c.path)) {
    // The prefix always ends in "/", so "/memories/a/" lists "/memories/a/b" but not
    // "/memories/ab". Files deeper down are listed too, by their full paths, and a directory with
    // no files shows as "(empty)" instead of failing.
    const std::string prefix = c.path == kMemoryRoot ? std::string(kMemoryRoot) + "/" : c.path;
    KELNO_TRY(auto subjects, subjects_with_relation(store_, ns_, kMemoryFileRelation));
    std::string out = "Directory: " + c.path + "\n";
    bool any = false;
    for (const std::string& subject : subjects) {
      if (!subject.starts_with(prefix)) continue;
      if (any) out += '\n';
      out += subject;
      any = true;
    }
    if (!any) out += "(empty)";
    return out;
  }
  KELNO_TRY(auto file, head(c.path));
  if (!file) return std::unexpected(file_not_found(c.path));
  return numbered(split_lines(file->content));
}

Result<std::string> MemoryTool::create(const MemoryCommand& c) {
  KELNO_TRY_VOID(check_memory_path(c.path));
  if (is_directory_path(c.path)) return std::unexpected(refusal("create requires a file path"));
  KELNO_TRY(auto file, stored_head(c.path));
  // An existing file is not an error: its hash makes the write a new version, and the reply says
  // which of the two happened. Absent file_text stores an empty file.
  std::optional<core::Hash> previous;
  if (file) previous = file->hash;
  KELNO_TRY_VOID(write_version(c.path, c.file_text, previous));
  return std::string(file ? "Overwrote (new version of) " : "Created ") + c.path;
}

Result<std::string> MemoryTool::str_replace(const MemoryCommand& c) {
  KELNO_TRY_VOID(check_memory_path(c.path));
  KELNO_TRY(MemoryFile file, existing(c.path));
  // An empty old_str counts as not found, which also keeps it away from count_occurrences, where
  // it would loop forever.
  const std::size_t count = c.old_str.empty() ? 0 : count_occurrences(file.content, c.old_str);
  if (count == 0) return std::unexpected(refusal("old_str not found in file"));
  if (count > 1) {
    return std::unexpected(
        refusal(core::fill("old_str appears {} times \u2014 must be unique", {core::num_u(count)})));
  }
  std::string replaced = file.content;
  // The count above was exactly one, so find cannot fail here. new_str may be empty, which deletes
  // the text.
  replaced.replace(replaced.find(c.old_str), c.old_str.size(), c.new_str);
  KELNO_TRY_VOID(write_version(c.path, replaced, file.hash));
  return "Replaced text in " + c.path;
}

Result<std::string> MemoryTool::insert(const MemoryCommand& c) {
  KELNO_TRY_VOID(check_memory_path(c.path));
  KELNO_TRY(MemoryFile file, existing(c.path));
  // These views point into file.content, and the inserted one into c.insert_text; both must stay
  // unchanged until `joined` is built.
  std::vector<std::string_view> lines = split_lines(file.content);
  // The number says how many lines stay in front: with three lines, 0 inserts before the first, 2
  // after the second, and 10 is clamped to 3. The minimum is taken in 64 bits, before narrowing to
  // size_t. The reply reports the clamped value.
  const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(c.insert_line, lines.size()));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), c.insert_text);
  std::string joined;
  // Lines are joined with a bare "\n" and none at the end, so inserting "x" at 1 into "a\r\nb\n"
  // stores "a\nx\nb".
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined.append(lines[i]);
  }
  KELNO_TRY_VOID(write_version(c.path, joined, file.hash));
  return core::fill("Inserted at line {} in {}", {core::num_u(at), c.path});
}

Result<std::string> MemoryTool::remove(const MemoryCommand& c) {
  KELNO_TRY_VOID(check_erasable_memory_path(c.path));
  // The looser path rule accepts the root, so it needs its own refusal.
  if (c.path == kMemoryRoot) return std::unexpected(refusal("refusing to delete the root"));
  KELNO_TRY(std::size_t erased, erase_all(c.path));
  if (erased == 0) return std::unexpected(file_not_found(c.path));
  return core::fill("Deleted {} ({} versions erased)", {c.path, core::num_u(erased)});
}

Result<bool> MemoryTool::written_by_rename_of(const std::optional<MemoryFile>& target, const MemoryFile& old_file) {
  // Comparing contents first spares reading the grain in the common case of an unrelated target.
  if (!target || target->content != old_file.content) return false;
  KELNO_TRY(auto grain, get_stored(store_, target->hash));
  const nlohmann::json* derived = grain.find("derived_from");
  const nlohmann::json* source = grain.find("source_type");
  // A rename's first version carries no source type (an edit's says "agent").
  return derived != nullptr && derived->is_string() && derived->get_ref<const std::string&>() == old_file.hash.to_hex() &&
         (source == nullptr || source->is_null());
}

Result<std::string> MemoryTool::rename(const MemoryCommand& c) {
  KELNO_TRY_VOID(check_erasable_memory_path(c.old_path));
  KELNO_TRY_VOID(check_memory_path(c.new_path));
  // A file named by the root or a directory path would list nowhere and,
  // on the root, could never be deleted.
  if (is_directory_path(c.new_path)) return std::unexpected(refusal("rename requires a file path"));
  // Looked up before the target, so a missing source is reported even when the new path is taken.
  KELNO_TRY(MemoryFile old_file, existing(c.old_path));
  KELNO_TRY(auto target, stored_head(c.new_path));
  // The new path is written before the old one is erased (a crash between
  // must not lose the file), so a target whose current version this very
  // rename wrote from the old path's is one cut short: this call finishes
  // it.
  KELNO_TRY(const bool finishing, written_by_rename_of(target, old_file));
  // Renaming an existing file to its own path is refused here too, since the target is then the
  // file itself.
  if (target && !finishing) return std::unexpected(refusal(core::fill("target exists: {}", {c.new_path})));
  if (!finishing) {
    // Only the current content moves; the new path starts a chain of its own and the older
    // versions are erased with the old path. The source type stays unset and derived_from names
    // the old version, which is how a repeated call recognizes its own work.
    KELNO_TRY(core::Fact first, build_version(store_, ns_, c.new_path, old_file.content));
    first.common().derived_from = old_file.hash.to_hex();
    KELNO_TRY_VOID(add(store_, first));
  }
  // Reached directly when finishing an earlier call. If this fails, both paths exist, and the same
  // rename run again resumes from here as long as neither file has been edited.
  KELNO_TRY_VOID(erase_all(c.old_path));
  return core::fill("Renamed {} \u2192 {}", {c.old_path, c.new_path});
}

}  // namespace kelno::store
