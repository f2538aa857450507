#pragma once
// Recall telemetry: events buffered in the handle and written in batches to
// a sidecar of their own ("<path>.telemetry.db" for a memory file), so that
// recording never touches the memory's content.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "store/db.hpp"
#include "store/secret_key.hpp"

namespace kelno::store {

enum class TelemetryMode : std::uint8_t { Off = 0, Aggregate = 1, Full = 2, AggregateHashed = 3 };

// Trims, lower-cases ASCII and looks the word up; none for an unknown word.
std::optional<TelemetryMode> parse_telemetry_mode(std::string_view text);

struct RecallEvent {
  std::string ns{};
  std::vector<core::Hash> top_hashes{};
  std::optional<std::string> run_id{};
  std::optional<std::string> subject{};
  std::optional<std::string> relation{};
  std::optional<std::string> query{};
  std::int64_t ts_ms = 0;
  std::int64_t n_results = 0;
  std::int64_t latency_us = 0;
  // The namespace pseudonymizes what it stores: the event's texts are kept
  // only as keyed fingerprints, as in the hashed mode.
  bool concealed = false;
};

struct QueryStat {
  std::string qkey;
  std::string ns;
  std::string sample;
  std::int64_t run_count = 0;
  std::int64_t last_ms = 0;
  std::int64_t empty_count = 0;
  std::int64_t sum_results = 0;
};

struct AccessStat {
  std::string hash;
  std::string ns;
  std::int64_t recall_count = 0;
  std::int64_t last_ms = 0;
};

class Telemetry {
 public:
  static constexpr std::size_t kBufferCap = 8192;

  // Opens (or creates) "<memory_path>.telemetry.db", encrypted with the
  // memory's page key when it has one.
  // `bind_log_frames`: a sealed sidecar's log pages carry their frame's
  // place, as the memory's own do (its key file says which).
  static Result<std::unique_ptr<Telemetry>> open(std::string_view memory_path,
                                                 const std::optional<SecretKey>& key, TelemetryMode mode,
                                                 bool bind_log_frames = false);
  // The telemetry tables of a PostgreSQL memory, in its own schema.
  static Result<std::unique_ptr<Telemetry>> open_pg(std::string_view dsn, std::string_view schema, TelemetryMode mode);
  // Builds the telemetry over an already migrated backend; unless
  // `already_current`, upgrades the recall-log column and stamps the schema.
  static Result<std::unique_ptr<Telemetry>> finish_migrated(std::unique_ptr<Db> db,
                                                            TelemetryMode mode,
                                                            bool already_current);

  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;
  ~Telemetry();

  // The fingerprint key: SHA-256("kelno-telemetry-qkey/v1" || key).
  void set_qkey_key(const SecretKey& key);
  // Appends at the back; beyond the cap the oldest events are dropped.
  void record(RecallEvent event);
  Result<void> flush();

  Result<std::vector<QueryStat>> query_stats(const std::optional<std::string>& ns);
  Result<std::vector<AccessStat>> access_stats(const std::optional<std::string>& ns);
  // Flushes, then reads the ASSEMBLE budget row.
  Result<std::pair<std::int64_t, std::int64_t>> budget_stats();
  // Notes one ASSEMBLE execution (errors are the caller's to ignore).
  Result<void> note_budget(bool overflowed);

  Result<void> scrub(const core::Hash& hash);
  Result<void> scrub_subject(std::string_view subject);
  Result<void> scrub_namespace(std::string_view ns);
  // The rows written hashed whose subject has this keyed fingerprint.
  Result<void> scrub_subject_fingerprint(std::string_view fingerprint);

  // What the file holds of a subject that scrub_subject would remove:
  // nothing, only rows written hashed (naming it by its keyed fingerprint),
  // or rows naming it in the clear. Buffered events are not counted.
  enum class SubjectTrace : std::uint8_t { None, Fingerprint, Clear };
  Result<SubjectTrace> subject_trace(std::string_view subject);
  // Whether the file notes a recall of the grain (every recall log row
  // naming a grain comes with its access row).
  Result<bool> notes_grain(const core::Hash& hash);

  TelemetryMode mode() const { return mode_; }
  std::size_t buffered() const { return buffer_.size(); }
  Db& db() { return *db_; }

  // The query key of an event under this telemetry's mode and key.
  std::string query_key(const RecallEvent& event) const;
  // HMAC-SHA256 of the text under the fingerprint key (SHA-256 without
  // one), in hex.
  std::string keyed_fingerprint(std::string_view text) const;

 private:
  Telemetry(std::unique_ptr<Db> db, TelemetryMode mode);
  Result<void> write_events(const std::deque<RecallEvent>& events, bool prune);

  std::deque<RecallEvent> buffer_;
  std::unique_ptr<Db> db_;
  std::uint32_t prune_countdown_ = 0;
  std::optional<SecretKey> qkey_key_;
  TelemetryMode mode_;
};

}  // namespace kelno::store
