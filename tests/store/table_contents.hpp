#pragma once
// What a memory file holds, table by table and row by row, for tests that
// compare two memories by their contents rather than their row counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/blob/blob_store.hpp"
#include "store/kelno.hpp"
#include "store/telemetry.hpp"

namespace kelno::store::testing {

// Every row of every table, each rendered as text, sorted: what a memory
// holds, compared whole.
using Contents = std::map<std::string, std::vector<std::string>>;

// Every row of every table of one database file, each table under its name
// with `prefix` before it.
inline void add_tables(store::Db& db, const std::string& prefix, Contents& out) {
  auto tables = db.query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {});
  EXPECT_TRUE(tables) << tables.error().to_string();
  if (!tables) return;
  for (const auto& t : *tables) {
    const std::string table(t.text(0).value_or(""));
    auto columns = db.query("SELECT name FROM pragma_table_info(?1)", {table});
    EXPECT_TRUE(columns) << columns.error().to_string();
    if (!columns) continue;
    std::string row_text;
    for (const auto& c : *columns) {
      if (!row_text.empty()) row_text += " || '|' || ";
      const std::string column(c.text(0).value_or(""));
      // How long a recall took is measured, not written from what the
      // memory holds: only whether it is there is compared.
      if (column == "latency_us") row_text += "typeof(\"latency_us\")";
      else row_text += "quote(\"" + column + "\")";
    }
    auto rows = db.query("SELECT " + row_text + " FROM \"" + table + "\"", {});
    EXPECT_TRUE(rows) << table << ": " << rows.error().to_string();
    if (!rows) continue;
    auto& lines = out[prefix + table];
    for (const auto& r : *rows) lines.emplace_back(r.text(0).value_or("NULL"));
    std::sort(lines.begin(), lines.end());
  }
}

// The name under which the blob files are listed.
inline const std::string kBlobFiles = "(blob files)";

// Each file of the blob directory by its name, with whether it reads back
// as the blob it is named for (a sealed file's bytes differ from run to run;
// what it opens to does not). A ".tmp-" file a crashed write left is never
// read and is overwritten by the next: not listed.
inline void add_blob_files(store::Kelno& store, Contents& out) {
  if (!store.blobs_dir()) return;
  std::error_code ec;
  auto& lines = out[kBlobFiles];
  for (std::filesystem::recursive_directory_iterator it(*store.blobs_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    const std::string folder = it->path().parent_path().filename().string();
    if (name.find(".tmp-") != std::string::npos) continue;
    auto read = store::get_blob(store, "cas://sha256:" + folder + name);
    lines.push_back(folder + "/" + name + (read ? " reads back" : " " + read.error().to_string()));
  }
  std::sort(lines.begin(), lines.end());
}

inline Contents contents(store::Kelno& store) {
  Contents out;
  add_tables(store.db(), "", out);
  add_blob_files(store, out);
  if (store::Telemetry* telemetry = store.telemetry()) add_tables(telemetry->db(), "telemetry.", out);
  return out;
}

// The first differences between two memories' contents, empty when there
// are none. `skip` names tables left out of the comparison.
inline std::string differences(const Contents& want, const Contents& got, const std::set<std::string>& skip = {}) {
  std::string out;
  std::set<std::string> names;
  for (const auto& [t, _] : want) names.insert(t);
  for (const auto& [t, _] : got) names.insert(t);
  for (const auto& t : names) {
    if (skip.contains(t)) continue;
    static const std::vector<std::string> none;
    const auto w = want.find(t);
    const auto g = got.find(t);
    const auto& a = w == want.end() ? none : w->second;
    const auto& b = g == got.end() ? none : g->second;
    if (a == b) continue;
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(extra));
    out += " " + t + ": " + std::to_string(missing.size()) + " rows missing" +
           (missing.empty() ? "" : " (first " + missing.front().substr(0, 160) + ")") + ", " +
           std::to_string(extra.size()) + " rows not expected" +
           (extra.empty() ? "" : " (first " + extra.front().substr(0, 160) + ")") + ";";
  }
  return out;
}

}  // namespace kelno::store::testing
