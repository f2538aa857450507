#pragma once
// What one import did, and the helpers every importer shares.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grain/event.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/grain.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

inline constexpr std::size_t kMigrateNoteCap = 50;

struct MigrateReport {
  std::uint64_t added = 0;
  std::uint64_t superseded = 0;
  std::uint64_t forgotten = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> notes;

  // The first 50 notes are kept, then one "… further notes suppressed".
  void note(std::string text);
  // One record skipped, and why.
  void skip(std::string why);
  // {"added", "forgotten", "notes", "skipped", "superseded"}.
  nlohmann::json to_json() const;
};

// Members of an export record: a string member (none when the record is not
// an object, the key is missing or holds another type), the first of several
// keys that holds one, a member read as an import time, and the first of
// two members that gives one.
std::optional<std::string> text_at(const nlohmann::json& record, std::string_view key);
std::optional<std::string> first_text_at(const nlohmann::json& record, std::initializer_list<std::string_view> keys);
std::optional<std::int64_t> time_at(const nlohmann::json& record, std::string_view key);
std::optional<std::int64_t> time_or(const nlohmann::json& record, std::string_view key, std::string_view fallback);

// A time taken from an export: a number of 1e11 or more is epoch
// milliseconds, a smaller one seconds; a string is read as ISO 8601; any
// other value (or an unreadable string) gives none.
std::optional<std::int64_t> import_time(const nlohmann::json& value);

// What every imported grain carries: the namespace, source type "import",
// and the time the export gives it.
void stamp_import(core::GrainCommon& common, std::string_view ns, std::optional<std::int64_t> created_at);

// A verbatim memory of another system as a version-keyed fact: object
// "v:" + 12 hex digits of the text's SHA-256, the text whole in the context
// under "content" beside the import metadata (which gains "source"), the
// clipped text as embedding text, source type "import".
core::Fact import_fact(std::string_view ns, std::string_view subject, std::string_view relation,
                       std::string_view text, std::string_view source, nlohmann::json meta,
                       std::optional<std::int64_t> created_at, std::optional<std::string> user_id,
                       std::vector<std::string> tags);

// A message, turn or passage of another system as an event (stamped as
// above).
core::Event import_event(std::string_view ns, std::string_view text, std::optional<std::int64_t> created_at);

// Writes each grain unless its address is already stored (probed by address
// on the raw store, never through the egress gate), counting added or
// skipped, for an importer that reads nothing back between its adds: the
// grains are written a chunk per transaction (each commit is several syncs
// of the file) with the rows one add at a time writes, a chunk's stored
// addresses looked up at once, and counted as each chunk is written (a
// repeat inside a chunk as it is taken). `flush` writes what is left; call
// it before the report is used. A write error is returned; the chunk it
// was in is not stored and not counted.
class DedupBatch {
 public:
  static constexpr std::size_t kChunk = 512;

  DedupBatch(Kelno& store, MigrateReport& report) : store_(store), report_(report) {}
  DedupBatch(const DedupBatch&) = delete;
  DedupBatch& operator=(const DedupBatch&) = delete;

  core::Result<void> add(std::unique_ptr<core::Grain> grain);
  core::Result<void> flush();

 private:
  Kelno& store_;
  MigrateReport& report_;
  std::vector<std::unique_ptr<core::Grain>> pending_;
  std::vector<core::Hash> order_;  // the addresses of `pending_`
  std::unordered_set<core::Hash> hashes_;
};

}  // namespace kelno::store
