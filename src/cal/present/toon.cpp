/*
 * Turns grains into compact text tables, one table for each grain kind. render_toon groups the
 * grains, writes a header with the row count and column names, and calls toon_row for each grain.
 * toon_row picks the cells by kind through small field readers that give a fallback for missing or
 * mistyped members, so incomplete grains still get a row. Header columns come from the grain
 * registry while cells are chosen here by position, so a change to either side must keep both in
 * the same order. No state is kept between calls.
 */
#include "cal/present/toon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "cal/present/text_util.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/float_format.hpp"
#include "core/text/unicode.hpp"

namespace kelno::cal {
namespace {

using present_detail::array_len;
using present_detail::find_member;
using present_detail::find_string;
using present_detail::integer_reading;
using present_detail::is_true;
using present_detail::str_or;
using present_detail::text;
using present_detail::value_text;

// Unlike str_or, this also replaces a string that is present but empty: a severity of "" reads as
// "info".
std::string nonempty_or(const core::Json& f, std::string_view key, std::string_view fallback) {
  const std::string* s = find_string(f, key);
  return s && !s->empty() ? *s : std::string(fallback);
}
// The first key hides the second whenever it is present, whatever its value.
std::string first_present_text_or(const core::Json& f, std::string_view a, std::string_view b,
                                  std::string_view fallback) {
  // With a numeric `role` and a `speaker` of "bob", the result is the fallback: `role` is present,
  // so `speaker` is not consulted, and str_or rejects the number.
  return str_or(f, find_member(f, a) ? a : b, fallback);
}
// The separator appears only between two non-empty texts: "likes" and "tea" give "likes tea",
// while a missing relation gives just "tea" with no leading space.
std::string pair_text(const core::Json& f, std::string_view a, std::string_view b, std::string_view sep) {
  std::string x = text(f, a);
  std::string y = text(f, b);
  if (!x.empty() && !y.empty()) return x + std::string(sep) + y;
  return !x.empty() ? x : y;
}
// A missing or non-numeric member gives empty text rather than 0, so an unknown value stays
// distinct from a real zero. Integers pass through double too, so those beyond 2^53 may lose their
// last digits.
std::string number_text(const core::Json& f, std::string_view key) {
  const core::Json* v = find_member(f, key);
  if (v == nullptr || !v->is_number()) return "";
  return toon_canonicalize(v->get<double>());
}

// Shows at most three context members as key=value. The skipped keys do not use up a place: a,
// name, b and c still yield a, b and c.
std::string context_summary(const core::Json& f) {
  const core::Json* ctx = find_member(f, "context");
  if (ctx != nullptr && ctx->is_object()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : ctx->items()) {
      if (k == "name" || k == "description" || k == "label" || k == "title") continue;
      if (parts.size() == 3) break;
      parts.push_back(k + "=" + value_text(v));
    }
    if (!parts.empty()) {
      std::string out;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += "; ";
        out += parts[i];
      }
      return out;
    }
  }
  // Reached when the context is missing, is not an object, or holds nothing but skipped keys.
  return state_label(f);
}

std::string argument_list(const core::Json& f) {
  const core::Json* summary = find_member(f, "summary");
  const core::Json* args = summary ? find_member(*summary, "args") : nullptr;
  if (args == nullptr || !args->is_object()) return "";
  std::vector<std::string> parts;
  for (const auto& [k, v] : args->items()) parts.push_back(k + "=" + value_text(v));
  // Sorts the finished key=value texts, not the bare keys, which makes the output independent of
  // member order. The '=' takes part in the comparison: "a-b=1" comes before "a=1" because '-' is
  // the smaller byte.
  std::stable_sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "; ";
    out += parts[i];
  }
  return out;
}

// A `created_at` string wins and is shown unchanged, even when empty. Otherwise the seconds are
// cut to a date, with 0 meaning that no time is known, so the epoch itself yields an empty cell.
std::string time_text(const GrainView& view) {
  if (const std::string* s = find_string(view.fields, "created_at")) return *s;
  if (view.created_at_sec != 0) return present_detail::ymd_text(view.created_at_sec);
  return "";
}

// Adds no quoting of its own, so a cell holding a comma must have gone through toon_escape before
// it gets here.
std::string join_cells(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += cells[i];
  }
  return out;
}

// Trimming shortens the text exactly when white space stands at an end. This covers Unicode spaces
// as well, and a text of nothing but spaces.
bool starts_or_ends_with_ws(std::string_view s) {
  return present_detail::trim_ws(s).size() != s.size();
}

}  // namespace

std::string toon_escape(std::string_view t) {
  if (t.empty()) return "\"\"";
  // The word tests are exact, so True stays bare while true is quoted. Digits alone do not cause
  // quoting: the text 42 looks the same as the number 42. A comma would otherwise split the cell,
  // and a line feed would split the row.
  bool quote = starts_or_ends_with_ws(t) || t == "true" || t == "false" || t == "null" || t.front() == '-' ||
               t.find_first_of(":\"\\[]{},\n\r\t") != std::string_view::npos;
  if (!quote) return std::string(t);
  std::string out = "\"";
  // Working byte by byte keeps UTF-8 intact, since the escaped characters are ASCII and never
  // occur inside a multi-byte sequence.
  for (char c : t) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string toon_canonicalize(double value) {
  if (!std::isfinite(value)) return "null";
  return core::format_float_plain(value);
}

// Each branch lists its cells in column order, and escaping happens per cell before joining, so
// the commas added by join_cells remain the only bare ones among escaped cells.
std::string toon_row(const GrainView& view) {
  const core::Json& f = view.fields;
  const std::string_view type = view.grain_type;
  auto e = [](std::string s) { return toon_escape(s); };
  std::vector<std::string> cells;
  if (type == "fact") {
    // Confidence bypasses toon_escape so that a missing value leaves the cell bare, as in
    // "bob,likes coffee,". Escaping would turn the empty text into a pair of quotes.
    cells = {e(text(f, "subject")), e(pair_text(f, "relation", "object", " ")), number_text(f, "confidence")};
  } else if (type == "event") {
    cells = {e(first_present_text_or(f, "role", "speaker", "user")), e(time_text(view)), e(text(f, "content"))};
  } else if (type == "state") {
    cells = {e(state_label(f)), e(context_summary(f))};
  } else if (type == "workflow") {
    cells = {e(text(f, "trigger")), e(std::to_string(array_len(f, "nodes")) + " nodes, " +
                                      std::to_string(array_len(f, "edges")) + " edges")};
  } else if (type == "tool") {
    cells = {e(str_or(f, "tool_name", "unknown")), e(is_true(f, "is_error") ? "fail" : "ok"),
             e(first_present_text_or(f, "tool_content", "content", ""))};
  } else if (type == "observation") {
    cells = {e(str_or(f, "observer_id", "?")), e(pair_text(f, "subject", "object", ": "))};
  } else if (type == "goal") {
    // The test is for presence, not content: an empty subject string stays empty. Without a
    // subject string, the description fills both this cell and the next.
    std::string subject = find_string(f, "subject")       ? text(f, "subject")
                          : find_string(f, "description") ? text(f, "description")
                                                          : std::string();
    cells = {e(subject), e(text(f, "description")), e(first_present_text_or(f, "goal_state", "state", "active"))};
  } else if (type == "reasoning") {
    cells = {e(nonempty_or(f, "inference_method", "reasoning")), e(text(f, "conclusion"))};
  } else if (type == "consensus") {
    // The "-" fallback comes out quoted, because toon_escape quotes a leading '-'. A missing count
    // shows as 0.
    cells = {e(nonempty_or(f, "threshold", "-")), std::to_string(integer_reading(f, "agreement_count")),
             e(text(f, "agreed_content"))};
  } else if (type == "consent") {
    // Anything but a boolean true under `is_withdrawal`, including a missing member, reads as
    // "grants".
    cells = {e(text(f, "subject_did")), e(text(f, "grantee_did")),
             e(is_true(f, "is_withdrawal") ? "withdraws" : "grants"), e(text(f, "scope"))};
  } else if (type == "skill") {
    cells = {e(text(f, "name")), e(text(f, "domain")), e(number_text(f, "proficiency"))};
  } else if (type == "recommendation") {
    cells = {e(text(f, "target_ref")), e(nonempty_or(f, "severity", "info")), e(argument_list(f))};
  } else if (type == "literal") {
    // The content is placed verbatim between two empty cells, without toon_escape: hi becomes
    // ",hi,".
    cells = {"", text(f, "content"), ""};
  } else if (f.is_object()) {
    // Kinds without a branch above show their member values only; the keys are dropped.
    for (const auto& [k, v] : f.items()) cells.push_back(e(value_text(v)));
  } else {
    cells.push_back(e(present_detail::compact_json(f)));
  }
  return join_cells(cells);
}

std::string render_toon(std::span<const GrainView> views) {
  // The keys are string views and the groups hold pointers, so the grains behind `views` must stay
  // alive and in place during the call. The ordered map gives the table order, which follows the
  // kind name and not the plural shown in the header.
  std::map<std::string_view, std::vector<const GrainView*>> groups;
  for (const GrainView& v : views) groups[v.grain_type].push_back(&v);
  std::string out;
  bool first = true;
  for (const auto& [type, members] : groups) {
    // The blank line goes between tables only; the output has no trailing newline, and empty input
    // gives an empty string.
    if (!first) out += "\n\n";
    first = false;
    std::string table(type);
    std::string columns = "content";
    // A kind the registry does not know keeps its own name as the table name and gets the single
    // column "content".
    if (auto kind = core::registry::from_str(type)) {
      const core::GrainTypeMeta& meta = core::registry::meta(*kind);
      table = std::string(meta.plural);
      columns.clear();
      for (std::size_t i = 0; i < meta.toon_columns.size(); ++i) {
        if (i > 0) columns.push_back(',');
        columns += meta.toon_columns[i];
      }
    }
    out += table + "[" + std::to_string(members.size()) + "]{" + columns + "}:";
    for (const GrainView* v : members) out += "\n" + toon_row(*v);
  }
  return out;
}

}  // namespace kelno::cal
