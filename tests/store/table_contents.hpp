#pragma once
// What a memory file holds, table by table and row by row, for tests that
// compare two memories by their contents rather than their row counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/kelno.hpp"

namespace kelno::store::testing {

// Every row of every table, each rendered as text, sorted: what a memory
// holds, compared whole.
using Contents = std::map<std::string, std::vector<std::string>>;

inline Contents contents(store::Kelno& store) {
  Contents out;
  auto tables = store.db().query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {});
  EXPECT_TRUE(tables) << tables.error().to_string();
  if (!tables) return out;
  for (const auto& t : *tables) {
    const std::string table(t.text(0).value_or(""));
    auto columns = store.db().query("SELECT name FROM pragma_table_info(?1)", {table});
    EXPECT_TRUE(columns) << columns.error().to_string();
    if (!columns) continue;
    std::string row_text;
    for (const auto& c : *columns) {
      if (!row_text.empty()) row_text += " || '|' || ";
      row_text += "quote(\"" + std::string(c.text(0).value_or("")) + "\")";
    }
    auto rows = store.db().query("SELECT " + row_text + " FROM \"" + table + "\"", {});
    EXPECT_TRUE(rows) << table << ": " << rows.error().to_string();
    if (!rows) continue;
    auto& lines = out[table];
    for (const auto& r : *rows) lines.emplace_back(r.text(0).value_or("NULL"));
    std::sort(lines.begin(), lines.end());
  }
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
