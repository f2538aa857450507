/*
 * Turns loosely typed JSON export values into grains and writes them in deduplicated chunks, while
 * a shared report tallies the outcome. The readers yield nothing for a missing or mistyped member,
 * so an importer can pass any JSON value without checking it first. The builders stamp the grain
 * they return but store nothing. A batch takes ownership of grains, holds them until a chunk is
 * full or flush is called, and only then touches the database.
 */
#include "store/edges/migrate/migrate_report.hpp"

#include <cmath>
#include <limits>

#include "core/text/iso8601.hpp"
#include "store/edges/version_key.hpp"
#include "store/kelno.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/stored_hashes.hpp"

namespace kelno::store {

// The list's own size is the state: the 51st note becomes the suppression line, which takes the
// size to 51, so neither branch matches afterwards.
void MigrateReport::note(std::string text) {
  if (notes.size() < kMigrateNoteCap) {
    notes.push_back(std::move(text));
  } else if (notes.size() == kMigrateNoteCap) {
    notes.emplace_back("\u2026 further notes suppressed");
  }
}

void MigrateReport::skip(std::string why) {
  ++skipped;
  note(std::move(why));
}

nlohmann::json MigrateReport::to_json() const {
  return nlohmann::json{{"added", added},
                        {"forgotten", forgotten},
                        {"notes", notes},
                        {"skipped", skipped},
                        {"superseded", superseded}};
}

std::optional<std::string> text_at(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> first_text_at(const nlohmann::json& record, std::initializer_list<std::string_view> keys) {
  // An empty string counts as found and ends the search, so later keys are not tried.
  for (std::string_view k : keys)
    if (auto v = text_at(record, k)) return v;
  return std::nullopt;
}

std::optional<std::int64_t> time_at(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  return it == record.end() ? std::nullopt : import_time(*it);
}

std::optional<std::int64_t> time_or(const nlohmann::json& record, std::string_view key, std::string_view fallback) {
  // The fallback also applies when the first key is present but unreadable, such as a null.
  if (auto t = time_at(record, key)) return t;
  return time_at(record, fallback);
}

std::optional<std::int64_t> import_time(const nlohmann::json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    if (std::isnan(v)) return std::nullopt;
    // For example, 1700000000 becomes 1700000000000, while 1700000000000 is left as it is.
    if (v < 1e11) v *= 1000.0;
    // As a double this rounds up to 2^63, one past the largest int64, hence >= below: casting an
    // out-of-range double is undefined.
    constexpr double kMax = 9223372036854775807.0;
    if (v >= kMax) return std::numeric_limits<std::int64_t>::max();
    if (v <= -kMax) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(v));
  }
  if (value.is_string()) return core::iso8601_to_ms(value.get_ref<const std::string&>());
  return std::nullopt;
}

void stamp_import(core::GrainCommon& common, std::string_view ns, std::optional<std::int64_t> created_at) {
  common.namespace_ = std::string(ns);
  common.source_type = "import";
  common.created_at = created_at;
}

core::Fact import_fact(std::string_view ns, std::string_view subject, std::string_view relation,
                       std::string_view text, std::string_view source, nlohmann::json meta,
                       std::optional<std::int64_t> created_at, std::optional<std::string> user_id,
                       std::vector<std::string> tags) {
  core::Fact f{std::string(subject), std::string(relation), version_key(text)};
  core::GrainCommon& c = f.common();
  stamp_import(c, ns, created_at);
  c.embedding_text = clip_et(text);
  c.user_id = std::move(user_id);
  c.structural_tags = std::move(tags);
  if (!meta.is_object()) meta = nlohmann::json::object();
  // Set last, so it replaces any "source" the caller's metadata already had.
  meta["source"] = std::string(source);
  c.context = nlohmann::json{{"content", std::string(text)}, {"import", std::move(meta)}};
  return f;
}

core::Event import_event(std::string_view ns, std::string_view text, std::optional<std::int64_t> created_at) {
  core::Event e{std::string(text)};
  stamp_import(e.common(), ns, created_at);
  return e;
}

core::Result<void> DedupBatch::add(std::unique_ptr<core::Grain> grain) {
  KELNO_TRY(auto record, grain->serialize_dyn());
  // Catches repeats within the pending chunk only; flush clears the set, and later repeats are
  // found by the stored lookup.
  if (!hashes_.insert(record.hash).second) {
    ++report_.skipped;
    return {};
  }
  pending_.push_back(std::move(grain));
  order_.push_back(record.hash);
  if (pending_.size() == kChunk) return flush();
  return {};
}

core::Result<void> DedupBatch::flush() {
  if (pending_.empty()) return {};
  // One lookup for the chunk: a lookup per grain, each outside a
  // transaction, costs more than the write.
  auto stored = stored_hashes(store_.db(), order_);
  if (!stored) return std::unexpected(std::move(stored).error());
  std::vector<const core::AddableDyn*> batch;
  batch.reserve(pending_.size());
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (stored->contains(order_[i])) continue;
    // Borrowed pointers: pending_ must keep the grains alive until the write returns.
    batch.push_back(pending_[i].get());
  }
  auto written = batch.empty() ? core::Result<std::vector<core::Hash>>{} : add_batch_inner(store_, batch);
  const std::size_t taken = pending_.size();
  // Cleared before the error check, so a failed chunk is dropped and not retried by the next
  // flush. A failed lookup above returns earlier and keeps it pending.
  pending_.clear();
  order_.clear();
  hashes_.clear();
  if (!written) return std::unexpected(std::move(written).error());
  // With 512 taken and 500 written, 12 count as skipped.
  report_.skipped += taken - batch.size();
  report_.added += batch.size();
  return {};
}

}  // namespace kelno::store
