/*
 * Turns many multi-row upserts of one shape into array-fed statements and sends them in order.
 * upsert_form cuts the text into a head, a conflict tail and the key's column positions, or
 * answers none for a shape it does not take. send_upsert_run then deals each row's values into one
 * array per column, comparing key bytes within the open segment, and starts sending only once all
 * rows are placed. Its form must come from upsert_form, which never yields a width of zero, since
 * the width divides the parameter count.
 */
#include "store/pg/upsert_run.hpp"

#include <algorithm>
#include <unordered_set>

#include "store/pg/array_param.hpp"
#include "store/pg/pg_err.hpp"

namespace kelno::store::pg {

namespace {

// The item count is the commas plus one: "a, b" gives "a" and "b", an empty list gives one empty
// item, and a trailing comma adds an empty last one.
std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    std::string_view item = list.substr(at, comma - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    out.emplace_back(item);
    at = comma + 1;
  }
  return out;
}

// Whether `rows` is "($1,$2),($3,$4)…": rows of `width` bare placeholders.
bool bare_rows(std::string_view rows, std::size_t width) {
  if (rows.empty() || width == 0) return false;
  for (std::size_t at = 0; at < rows.size();) {
    if (rows[at] != '(') return false;
    const std::size_t close = rows.find(')', at);
    if (close == std::string_view::npos) return false;
    const std::vector<std::string> fields = split(rows.substr(at + 1, close - at - 1));
    if (fields.size() != width) return false;
    for (const std::string& f : fields) {
      // A bare "$", a literal, a call or a cast such as "$1::text" refuses the whole form, because
      // the arrays carry values only and the extra text would be lost.
      if (f.size() < 2 || f[0] != '$' || f.find_first_not_of("0123456789", 1) != std::string::npos) return false;
    }
    at = close + 1;
    if (at < rows.size() && rows[at++] != ',') return false;
  }
  return true;
}

// A row's key as bytes, for finding a repeat.
std::string key_of(std::span<const SqlValue> row, const std::vector<std::size_t>& key) {
  std::string out;
  for (std::size_t j : key) {
    const SqlValue& v = row[j];
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      out.push_back('i');
      put_be64(out, *i);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      out.push_back('t');
      // The length keeps neighbouring fields apart. Without it the keys ("a","tb") and ("at","b")
      // would both come out as "tattb" and pass for a repeat.
      put_be32(out, static_cast<std::uint32_t>(t->size()));
      out += *t;
    } else if (const auto* b = std::get_if<Bytes>(&v)) {
      out.push_back('b');
      put_be32(out, static_cast<std::uint32_t>(b->size()));
      out.append(reinterpret_cast<const char*>(b->data()), b->size());
    } else {
      // Two null keys look equal here, which at worst starts a new segment early.
      out.push_back('n');
    }
  }
  return out;
}

// Adds `v` to an array of `type`; false when it does not fit.
bool add_value(ArrayParam& array, Oid type, const SqlValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) {
    // A null is added through the integer overload whatever the column's type, so it is accepted
    // before any type check.
    array.add(std::optional<std::int64_t>{});
    return true;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    // Integers go only into an int8 array; a column of another type makes the whole run answer
    // false.
    if (type != kInt8Oid) return false;
    array.add(std::optional<std::int64_t>{*i});
    return true;
  }
  if (const auto* t = std::get_if<std::string>(&v)) {
    if (type != kTextOid && type != kByteaOid) return false;
    array.add(std::optional<std::string>{*t});
    return true;
  }
  if (const auto* b = std::get_if<Bytes>(&v)) {
    if (type != kByteaOid) return false;
    array.add(std::span<const std::uint8_t>(*b));
    return true;
  }
  return false;
}

}  // namespace

std::optional<UpsertForm> upsert_form(std::string_view text) {
  constexpr std::string_view kInsert = "INSERT INTO ";
  constexpr std::string_view kValues = ") VALUES ";
  constexpr std::string_view kConflict = " ON CONFLICT (";
  if (!text.starts_with(kInsert)) return std::nullopt;
  const std::size_t open = text.find('(');
  const std::size_t values = text.find(kValues);
  const std::size_t conflict = text.find(kConflict);
  // The order matters as well as the presence: the lengths below are unsigned differences of these
  // positions.
  if (open == std::string_view::npos || values == std::string_view::npos || conflict == std::string_view::npos ||
      open > values || values > conflict)
    return std::nullopt;
  const std::size_t key_end = text.find(')', conflict + kConflict.size());
  // The action must start two characters past the key's ")", so DO NOTHING, or an index predicate
  // in between, is refused.
  if (key_end == std::string_view::npos || text.find("DO UPDATE SET ", key_end) != key_end + 2) return std::nullopt;
  UpsertForm form;
  const std::vector<std::string> columns = split(text.substr(open + 1, values - open - 1));
  form.width = columns.size();
  if (!bare_rows(text.substr(values + kValues.size(), conflict - values - kValues.size()), form.width))
    return std::nullopt;
  for (const std::string& k : split(text.substr(conflict + kConflict.size(), key_end - conflict - kConflict.size()))) {
    const auto it = std::find(columns.begin(), columns.end(), k);
    if (it == columns.end()) return std::nullopt;
    // Positions rather than names are kept: columns a,b,c with the key (c,a) give {2,0}.
    form.key.push_back(static_cast<std::size_t>(it - columns.begin()));
  }
  // `values` points at the ")" that closes the column list, and the + 1 keeps it in the head. The
  // tail keeps its leading space, so it can be appended as it is.
  form.head = std::string(text.substr(0, values + 1));
  form.tail = std::string(text.substr(conflict));
  return form;
}

core::Result<bool> send_upsert_run(PGconn* c, const UpsertForm& form, std::span<const BulkStatement* const> statements,
                                   std::span<const Oid> types) {
  if (types.size() < form.width) return false;
  // The statements to send, each a segment of rows with no key twice.
  std::vector<std::vector<ArrayParam>> segments;
  std::unordered_set<std::string> keys;
  auto start_segment = [&] {
    segments.emplace_back();
    for (std::size_t j = 0; j < form.width; ++j) segments.back().emplace_back(types[j]);
    keys.clear();
  };
  start_segment();
  for (const BulkStatement* s : statements) {
    const Params& p = s->params;
    if (p.size() % form.width != 0) return false;
    for (std::size_t at = 0; at < p.size(); at += form.width) {
      const std::span<const SqlValue> row(p.data() + at, form.width);
      // Keys A, B, A, C become the segments [A,B] and [A,C]: the second A opens a new statement
      // and so updates the row the first one wrote.
      if (!keys.insert(key_of(row, form.key)).second) {
        start_segment();
        // start_segment emptied the set, so the key goes in again; otherwise its next repeat would
        // land in the same statement.
        keys.insert(key_of(row, form.key));
      }
      for (std::size_t j = 0; j < form.width; ++j) {
        // Leaving halfway is possible because no segment has been sent yet.
        if (!add_value(segments.back()[j], types[j], row[j])) return false;
      }
    }
  }
  // One text serves all segments, since only the array contents differ. A width of 2 gives "SELECT
  // * FROM unnest($1,$2)" between head and tail.
  std::string sql = form.head + " SELECT * FROM unnest(";
  std::vector<Oid> array_types;
  for (std::size_t j = 0; j < form.width; ++j) {
    sql += (j > 0 ? ",$" : "$") + std::to_string(j + 1);
    array_types.push_back(array_of(types[j]));
  }
  sql += ")" + form.tail;
  for (const std::vector<ArrayParam>& segment : segments) {
    std::vector<std::string> values;
    std::vector<const char*> pointers;
    std::vector<int> lengths;
    for (const ArrayParam& a : segment) values.push_back(a.finish());
    // Pointers are taken only after `values` has stopped growing; a reallocation would move the
    // strings and leave earlier pointers dangling.
    for (const std::string& v : values) {
      pointers.push_back(v.data());
      lengths.push_back(static_cast<int>(v.size()));
    }
    const std::vector<int> formats(values.size(), 1);
    ResultPtr r(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), array_types.data(), pointers.data(),
                             lengths.data(), formats.data(), 1));
    // The first failure ends the run. Segments before it have already been executed and are not
    // undone here.
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return std::unexpected(pg_err(r.get(), c));
  }
  return true;
}

}  // namespace kelno::store::pg
