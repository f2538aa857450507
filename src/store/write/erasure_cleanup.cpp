#include "store/write/erasure_cleanup.hpp"

#include <algorithm>
#include <charconv>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "store/kelno.hpp"
#include "store/telemetry.hpp"
#include "store/write/blob_orphans.hpp"

namespace kelno::store {

namespace {

// A row as stored: only the work outside the transaction. A name is stored
// only when the telemetry file holds it in the clear already (the row then
// puts it in no file that did not hold it); one the file holds only as a
// keyed fingerprint is stored as that fingerprint.
struct StoredCleanup {
  std::vector<std::string> blobs;
  std::vector<std::string> grains;
  std::vector<std::string> subjects;
  std::vector<std::string> subject_fps;

  bool empty() const { return blobs.empty() && grains.empty() && subjects.empty() && subject_fps.empty(); }
};

bool is_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string write_row(const StoredCleanup& row) {
  core::Json out = core::Json::object();
  const auto put = [&](const char* key, const std::vector<std::string>& values) {
    if (!values.empty()) out[key] = values;
  };
  put("blobs", row.blobs);
  put("grains", row.grains);
  put("subjects", row.subjects);
  put("subject_fps", row.subject_fps);
  return core::write_sorted(out);
}

// None when the text is not a row this engine writes: a digest that is not
// 64 lower-case hex digits never reaches a file's path.
std::optional<StoredCleanup> read_row(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  StoredCleanup row;
  for (const auto& [key, values] : parsed->items()) {
    std::vector<std::string>* field = key == "blobs"         ? &row.blobs
                                      : key == "grains"      ? &row.grains
                                      : key == "subjects"    ? &row.subjects
                                      : key == "subject_fps" ? &row.subject_fps
                                                             : nullptr;
    if (field == nullptr || !values.is_array()) return std::nullopt;
    for (const core::Json& value : values) {
      if (!value.is_string()) return std::nullopt;
      field->push_back(value.get<std::string>());
    }
  }
  for (const auto* digests : {&row.blobs, &row.grains, &row.subject_fps}) {
    if (!std::ranges::all_of(*digests, is_digest)) return std::nullopt;
  }
  return row;
}

// The telemetry part of the row. A file that cannot be read is taken to
// hold all of it.
void telemetry_part(Telemetry& telemetry, const ErasureCleanup& work, StoredCleanup& row) {
  for (const core::Hash& grain : work.grains) {
    if (auto noted = telemetry.notes_grain(grain); !noted || *noted) row.grains.push_back(grain.to_hex());
  }
  for (const std::string& name : work.subjects) {
    auto trace = telemetry.subject_trace(name);
    if (!trace || *trace == Telemetry::SubjectTrace::Clear) {
      row.subjects.push_back(name);
    } else if (*trace == Telemetry::SubjectTrace::Fingerprint) {
      row.subject_fps.push_back(telemetry.keyed_fingerprint(name));
    }
  }
}

std::optional<std::uint64_t> row_number(std::string_view rest) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

void note(std::vector<std::string>& failures, const core::KelnoError& error) { failures.push_back(error.to_string()); }

// A stored row's work, the blobs checked again against the grains stored
// now (one written again since keeps its file). What is left undone.
StoredCleanup carry_out(Kelno& store, const StoredCleanup& row, std::vector<std::string>& failures) {
  StoredCleanup left;
  // A handle without a blob folder (PostgreSQL) keeps no blob files.
  if (!row.blobs.empty() && store.blobs_dir()) {
    auto orphans = unreferenced_blobs(store.db(), row.blobs);
    if (!orphans) {
      note(failures, orphans.error());
      left.blobs = row.blobs;
    } else if (BlobRemoval removal = remove_blob_files(*store.blobs_dir(), *orphans); !removal.failure.empty()) {
      failures.push_back(std::move(removal.failure));
      left.blobs = row.blobs;
    }
  }
  Telemetry* telemetry = store.telemetry();
  if (telemetry == nullptr) {
    // Waits for a handle with telemetry.
    left.grains = row.grains;
    left.subjects = row.subjects;
    left.subject_fps = row.subject_fps;
    return left;
  }
  for (const std::string& hex : row.grains) {
    auto grain = core::Hash::from_hex(hex);
    if (!grain) continue;
    if (auto r = telemetry->scrub(*grain); !r) {
      note(failures, r.error());
      left.grains.push_back(hex);
    }
  }
  for (const std::string& name : row.subjects) {
    if (auto r = telemetry->scrub_subject(name); !r) {
      note(failures, r.error());
      left.subjects.push_back(name);
    }
  }
  for (const std::string& fp : row.subject_fps) {
    if (auto r = telemetry->scrub_subject_fingerprint(fp); !r) {
      note(failures, r.error());
      left.subject_fps.push_back(fp);
    }
  }
  return left;
}

// The rows left, carried out; the keys of rows that do not read go to
// `unread` and stay as they are.
Result<std::vector<std::string>> finish_left(Kelno& store, std::vector<std::string>* unread) {
  std::vector<std::string> failures;
  KELNO_TRY(auto rows, store.meta_scan(kErasureCleanupPrefix));
  if (rows.empty()) return failures;
  for (const auto& [rest, text] : rows) {
    const std::string key = std::string(kErasureCleanupPrefix) + rest;
    const std::optional<StoredCleanup> row = read_row(text);
    if (!row) {
      if (unread != nullptr) unread->push_back(key);
      continue;
    }
    const StoredCleanup left = carry_out(store, *row, failures);
    // Compared with the text read: another handle that finished the row
    // meanwhile (PostgreSQL) is not overwritten.
    Result<bool> stored = left.empty() ? store.meta_delete_if(key, text) : store.meta_cas(key, text, write_row(left));
    if (!stored) note(failures, stored.error());
  }
  if (Telemetry* telemetry = store.telemetry()) telemetry->db().drain_log();
  store.db().drain_log();
  return failures;
}

}  // namespace

Result<std::optional<std::string>> record_erasure_cleanup(Kelno& store, const ErasureCleanup& work) {
  StoredCleanup row;
  if (store.blobs_dir()) row.blobs = work.blobs;
  if (Telemetry* telemetry = store.telemetry()) telemetry_part(*telemetry, work, row);
  if (row.empty()) return std::optional<std::string>{};
  KELNO_TRY(auto left, store.meta_scan(kErasureCleanupPrefix));
  std::uint64_t last = 0;
  for (const auto& entry : left) last = std::max(last, row_number(entry.first).value_or(0));
  std::string key = std::string(kErasureCleanupPrefix) + std::to_string(last + 1);
  KELNO_TRY_VOID(store.meta_put(key, write_row(row)));
  return std::optional<std::string>(std::move(key));
}

CleanupDone run_erasure_cleanup(Kelno& store, const ErasureCleanup& work, const std::optional<std::string>& row) {
  CleanupDone done;
  if (store.blobs_dir() && !work.blobs.empty()) {
    BlobRemoval removal = remove_blob_files(*store.blobs_dir(), work.blobs);
    done.blobs_removed = removal.removed;
    if (!removal.failure.empty()) done.failures.push_back(std::move(removal.failure));
  }
  if (Telemetry* telemetry = store.telemetry()) {
    for (const core::Hash& grain : work.grains) {
      if (auto r = telemetry->scrub(grain); !r) note(done.failures, r.error());
    }
    for (const std::string& name : work.subjects) {
      if (auto r = telemetry->scrub_subject(name); !r) note(done.failures, r.error());
    }
  }
  // Only once every part is durable: the row is what finishes a part that
  // a crash or a failure cut short.
  if (row && done.failures.empty()) {
    if (auto r = store.meta_delete(*row); !r) note(done.failures, r.error());
  }
  return done;
}

Result<std::vector<std::string>> finish_left_erasure_cleanups(Kelno& store) { return finish_left(store, nullptr); }

Result<void> finish_erasure_cleanups_at_open(Kelno& store) {
  KELNO_TRY(auto rows, store.meta_scan(kErasureCleanupPrefix));
  if (rows.empty()) return {};
  if (store.read_only()) {
    store.add_open_warning(
        "an erasure's clean-up was cut short (the erased grains' attachment files or telemetry rows may remain), "
        "but this is a read-only open, which never writes \xE2\x80\x94 it finishes at the next read-write open");
    return {};
  }
  std::vector<std::string> unread;
  KELNO_TRY(const std::vector<std::string> failures, finish_left(store, &unread));
  for (const std::string& failure : failures) {
    store.add_open_warning("an erasure's clean-up that was cut short could not finish on open: " + failure +
                           " \xE2\x80\x94 the next erasure or read-write open tries again");
  }
  for (const std::string& key : unread) {
    store.add_open_warning("meta row " + key + " does not read as an erasure's clean-up; it was left as it is");
  }
  return {};
}

}  // namespace kelno::store
