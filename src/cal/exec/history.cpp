// HISTORY: the version chain of one grain, the merged chains of the grains a
// WHERE selects, or with DIFF the field changes from one grain to another.
#include <algorithm>
#include <unordered_set>

#include "cal/exec/executor.hpp"
#include "cal/exec/hits.hpp"
#include "cal/exec/read_statements.hpp"
#include "cal/exec/where_eval.hpp"

namespace kelno::cal {
namespace {

constexpr std::uint64_t kSelectionLimit = 10;

// A missing field reads as an empty string, so two grains that both lack a subject count as having
// the same one in the DIFF warning.
std::string text_field(const core::DeserializedGrain& g, std::string_view name) {
  return std::string(g.get_str(name).value_or(""));
}

// Flattens a version for output. A missing object becomes an empty string and a missing confidence
// 0.0, so the result cannot tell them from real values; superseded_by is written only when the
// entry has one.
shaping::CalVersionResult to_result(const VersionEntry& v) {
  shaping::CalVersionResult r;
  r.hash = v.hash.to_hex();
  r.object = v.object.value_or("");
  r.created_at = v.created_at;
  r.confidence = v.confidence.value_or(0.0);
  if (v.superseded_by) r.superseded_by = v.superseded_by->to_hex();
  return r;
}

// The single lookup and DIFF call this before the facade, so malformed text never reaches the
// store.
CalResult<core::Hash> parse_address(const std::string& text, const std::optional<Span>& span) {
  auto hash = core::Hash::from_hex(text);
  if (!hash) return std::unexpected(CalError(CalErrorKind::InvalidHash, {text}, span));
  return *hash;
}

// Structural equality in which an integer and a float never match, so a
// value rewritten from 1 to 1.0 shows as a change.
bool same_json(const core::Json& a, const core::Json& b) {
  // Numbers are settled before the type check below, so two integers held under different number
  // types can match by value while 1 and 1.0 do not.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Sorting makes the order of a DIFF depend on the names alone and not on how GrainFields iterates.
std::vector<std::string> sorted_keys(const core::GrainFields& fields) {
  std::vector<std::string> keys;
  keys.reserve(fields.size());
  for (const auto& [name, value] : fields) keys.push_back(name);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A DIFF side: not found is CAL-E091, a decryption failure CAL-E090 with
// the side named, anything else the usual store-error mapping.
CalResult<core::DeserializedGrain> diff_side(const CalStoreFacade& facade, const core::Hash& hash,
                                             const std::string& text, std::string_view side,
                                             const std::optional<Span>& span) {
  auto got = facade.get(hash);
  if (!got) {
    const std::string_view code = got.error().code();
    if (code == "MEM-E001") return std::unexpected(CalError(CalErrorKind::GrainNotFound, {text}, span));
    if (code == "CRY-E001") {
      CalError e(CalErrorKind::CryptoError,
                 {"DIFF " + std::string(side) + " grain decrypt failed: " + got.error().to_string()}, span);
      e.set_store_code(std::string(code));
      return std::unexpected(std::move(e));
    }
    return std::unexpected(map_store_err(got.error(), span));
  }
  // The lookup can succeed and still find nothing. That gives the same error as MEM-E001, and the
  // check must come before the double dereference below.
  if (!*got) return std::unexpected(CalError(CalErrorKind::GrainNotFound, {text}, span));
  return std::move(**got);
}

CalResult<CalResultPayload> diff_versions(const HistoryStmt& stmt, const CalStoreFacade& facade,
                                 std::vector<std::string>& warnings) {
  KELNO_TRY(core::Hash source_hash, parse_address(stmt.hash, stmt.span));
  KELNO_TRY(core::Hash target_hash, parse_address(*stmt.diff_target, stmt.span));
  KELNO_TRY(auto source, diff_side(facade, source_hash, stmt.hash, "source", stmt.span));
  KELNO_TRY(auto target, diff_side(facade, target_hash, *stmt.diff_target, "target", stmt.span));
  if (text_field(source, "subject") != text_field(target, "subject") ||
      text_field(source, "relation") != text_field(target, "relation")) {
    warnings.emplace_back(
        "CAL-W005: DIFF targets have different subject/relation \xE2\x80\x94 diff may not be meaningful");
  }
  // For a source with a=1, b=2 and a target with b=3, c=4, the lists become added c, removed a and
  // changed b, and are output in that order. Fields that match appear in none.
  std::vector<shaping::FieldDiff> added, removed, changed;
  for (const std::string& name : sorted_keys(target.fields)) {
    if (!source.fields.contains(name)) added.push_back(shaping::diff::Added{name, target.fields.find(name)->second});
  }
  for (const std::string& name : sorted_keys(source.fields)) {
    const core::Json& value = source.fields.find(name)->second;
    auto other = target.fields.find(name);
    if (other == target.fields.end()) removed.push_back(shaping::diff::Removed{name, value});
    else if (!same_json(value, other->second)) changed.push_back(shaping::diff::Changed{name, value, other->second});
  }
  payload::Diff out{stmt.hash, *stmt.diff_target, {}};
  for (auto* group : {&added, &removed, &changed}) {
    for (auto& d : *group) out.changes.push_back(std::move(d));
  }
  return out;
}

// Goes from the hash to the grain, and from the grain's namespace, subject and relation to the
// chain; the hash serves only to find that key.
CalResult<CalResultPayload> single(const HistoryStmt& stmt, const CalStoreFacade& facade) {
  KELNO_TRY(core::Hash hash, parse_address(stmt.hash, stmt.span));
  auto got = facade.get(hash);
  // Both forms of absence end in an "unsupported" answer, not in an error as in DIFF. They have to
  // be tested before the generic mapping, which would otherwise take the MEM-E001 case.
  const bool missing = got ? !got->has_value() : got.error().code() == "MEM-E001";
  if (missing) return unsupported("history", "grain not found: " + stmt.hash);
  if (!got) return std::unexpected(map_store_err(got.error(), stmt.span));
  const core::DeserializedGrain& grain = **got;
  auto versions = facade.get_history(text_field(grain, "namespace"), text_field(grain, "subject"),
                                     text_field(grain, "relation"));
  if (!versions) return std::unexpected(map_store_err(versions.error(), stmt.span));
  payload::History out;
  for (const auto& v : *versions) out.versions.push_back(to_result(v));
  return out;
}

// Recalls the matching grains and merges their chains. The WHERE condition is used twice: to fill
// the recall parameters, and to plan a residual that is checked on the hits afterwards.
CalResult<CalResultPayload> selection(const CalExecutor& executor, const HistoryStmt& stmt,
                                      const CalStoreFacade& facade, const CalQuery& query,
                                      std::vector<std::string>& warnings) {
  const Condition& where = stmt.where_clause->condition;
  RecallParams params;
  KELNO_TRY_VOID(executor.apply_where_clause(where, params, warnings, query.let_values));
  KELNO_TRY(std::optional<Condition> residual, plan_residual_where(where, GrainTypePlural::All, warnings));
  residual = confine_recall(executor, facade, params, std::move(residual));
  // Ten hits are enough when nothing is left to check. With a residual, hits are dropped after the
  // recall, so a window from the executor replaces the ten. Either number counts grains, not
  // versions.
  params.limit = residual ? executor.scan_window(facade) : kSelectionLimit;
  auto hits = facade.recall(params);
  if (!hits) return std::unexpected(map_store_err(hits.error(), stmt.span));
  std::vector<SearchHit> kept = std::move(*hits);
  if (residual) kept = filter_hits(std::move(kept), hits_to_grain_results(kept), *residual);
  payload::History out;
  std::unordered_set<std::string> listed;
  for (const auto& hit : kept) {
    auto versions = facade.get_history(text_field(hit.grain, "namespace"), text_field(hit.grain, "subject"),
                                       text_field(hit.grain, "relation"));
    // A chain that cannot be read contributes nothing.
    if (!versions) continue;
    for (const auto& v : *versions) {
      auto r = to_result(v);
      // Two hits of one chain bring the same versions: a chain of two versions reached twice lists
      // two entries, not four. A hash already listed is skipped and keeps its first place.
      if (listed.insert(r.hash).second) out.versions.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

CalResult<CalResultPayload> execute_history(const CalExecutor& executor, const HistoryStmt& stmt,
                                            const CalStoreFacade& facade, const CalQuery& query,
                                            std::vector<std::string>& warnings) {
  // The order of these tests matters: a DIFF also carries a hash and must not fall into the single
  // lookup, and a hash wins over a WHERE when both are set.
  if (stmt.diff_target) return diff_versions(stmt, facade, warnings);
  if (!stmt.hash.empty()) return single(stmt, facade);
  if (stmt.where_clause) return selection(executor, stmt, facade, query, warnings);
  // Reached when the statement has no DIFF target, no hash and no WHERE; the error then carries an
  // empty address.
  return std::unexpected(CalError(CalErrorKind::InvalidHash, {""}, stmt.span));
}

}  // namespace kelno::cal
