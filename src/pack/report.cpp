/*
 * Builds the report of a pack and writes it as JSON. validate_pack runs the whole path: read the
 * directory, address the entries unless the pack names a bundle, collect warnings, check the
 * entries, then hand rows and warnings to report_of. report_of copies what it needs out of the
 * Pack, so the report can outlive it, and write_report works from the report alone.
 */
#include "pack/report.hpp"

#include <algorithm>

#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "store/clock.hpp"

namespace kelno::pack {

PackReport report_of(const Pack& pack, std::vector<GrainRow> rows, std::vector<std::string> warnings) {
  PackReport report;
  report.pack = pack.name;
  report.version = pack.version;
  report.namespace_ = pack.namespace_;
  report.bundle = pack.bundle;
  report.host = pack.host;
  report.grains = std::move(rows);
  report.warnings = std::move(warnings);
  // Blob and registry rows come out in ascending name order because both maps are sorted; the
  // executor addresses get their order from the sort below.
  for (const auto& [name, blob] : pack.blobs)
    report.blobs.push_back({name, blob.file, blob.content.size(), blob.address});
  for (const auto& [key, text] : pack.registry) {
    (void)text;
    report.registry.push_back(key);
  }
  for (const Entry& entry : pack.entries) {
    if (!carries_code(entry)) continue;
    // The view points into the entry's own string, so cutting prefixes copies nothing until
    // emplace_back. The loop strips a prefix written twice as well as one written once.
    std::string_view uri = entry.fields["executor_uri"].get_ref<const std::string&>();
    while (uri.starts_with(kCasPrefix)) uri.remove_prefix(kCasPrefix.size());
    report.allow_executor.emplace_back(uri);
  }
  // unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(report.allow_executor.begin(), report.allow_executor.end());
  report.allow_executor.erase(std::unique(report.allow_executor.begin(), report.allow_executor.end()),
                              report.allow_executor.end());
  report.executors = executors_of(pack.entries);
  return report;
}

std::string write_report(const PackReport& report) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  w.key("pack").string(report.pack);
  w.key("version").string(report.version);
  // An absent namespace is written as null, whereas an absent bundle or host leaves its key out
  // altogether.
  w.key("namespace");
  if (report.namespace_) w.string(*report.namespace_); else w.null();
  w.key("grains").begin_array();
  for (const GrainRow& row : report.grains) {
    w.begin_object();
    w.key("file").string(row.file);
    w.key("grain_type").string(row.grain_type);
    w.key("hash").string(row.hash);
    w.end_object();
  }
  w.end_array();
  w.key("blobs").begin_array();
  for (const BlobRow& row : report.blobs) {
    w.begin_object();
    w.key("name").string(row.name);
    w.key("file").string(row.file);
    w.key("bytes").unsigned_integer(row.bytes);
    w.key("address").string(row.address);
    w.end_object();
  }
  w.end_array();
  w.key("registry").begin_array();
  for (const std::string& key : report.registry) w.string(key);
  w.end_array();
  if (report.bundle) w.key("bundle").string(*report.bundle);
  w.key("allow_executor").begin_array();
  for (const std::string& address : report.allow_executor) w.string(address);
  w.end_array();
  w.key("executors").begin_array();
  for (const ExecutorRow& row : report.executors) {
    w.begin_object();
    w.key("tool").string(row.tool);
    w.key("file").string(row.file);
    w.key("executor_uri").string(row.executor_uri);
    w.key("pinned").boolean(row.pinned);
    w.end_object();
  }
  w.end_array();
  w.key("warnings").begin_array();
  for (const std::string& warning : report.warnings) w.string(warning);
  w.end_array();
  if (report.host) w.key("host").sorted(*report.host);
  w.end_object();
  return out;
}

// Stops at the first refusal, but tool warnings gathered before it stay in `warnings`. The
// evaluation set and trigger checks are called for entries of every grain type.
PackResult<void> check_entries(const Pack& pack, std::vector<std::string>& warnings) {
  for (const Entry& entry : pack.entries) {
    if (entry.grain_type == "tool") {
      if (auto r = check_tool(entry, warnings); !r) return std::unexpected(PackError::invalid(r.error()));
    }
    if (auto r = check_evalset(entry); !r) return std::unexpected(PackError::invalid(r.error()));
    if (auto r = check_trigger(entry); !r) return std::unexpected(PackError::invalid(r.error()));
  }
  return {};
}

PackResult<PackReport> validate_pack(const std::filesystem::path& dir) {
  auto read = read_pack(dir);
  if (!read) return std::unexpected(PackError::invalid(std::move(read).error()));
  Pack& pack = *read;
  std::vector<GrainRow> rows;
  // With a bundle no entry is addressed here, so rows stays empty and the report shows an empty
  // grains array.
  if (!pack.bundle) {
    KELNO_TRY_VOID(prepare_entries(pack.entries, std::nullopt, store::now_ms()));
    KELNO_TRY(rows, resolve_addresses(pack.entries));
  }
  std::vector<std::string> warnings;
  // These warnings go in before check_entries runs, so they precede the ones about tools in the
  // report.
  for (const std::string& key : pack.unread_keys) {
    warnings.push_back("pack.json carries a top-level key this build does not read: " + core::quote_debug(key) +
                       " \xE2\x80\x94 a              misspelled section installs nothing and says nothing");
  }
  KELNO_TRY_VOID(check_entries(pack, warnings));
  return report_of(pack, std::move(rows), std::move(warnings));
}

}  // namespace kelno::pack
