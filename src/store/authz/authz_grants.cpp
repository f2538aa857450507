/*
 * Reads and builds the facts that carry principals' rights. One read parses a principal's current
 * facts into grants, another returns recent stored facts unparsed, and the epoch condenses the
 * namespace's activity into a single number to compare. The fact builder touches no store, but
 * uses the same namespace and relation that the grant lookup queries. Store errors are passed on
 * to the caller.
 */
#include "store/authz/authz_grants.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/json/debug_quote.hpp"
#include "core/grain/grain_type.hpp"
#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/structural.hpp"

namespace kelno::store {
namespace {

// Multiplier of the epoch's two parts; a prime so that a change in either
// part cannot be cancelled by an equal change in the other.
constexpr std::uint64_t kEpochFactor = 1000003;

// Binds ns as ?1 and reads the first column of the first row. No row, or no integer there, gives
// 0.
Result<std::int64_t> first_integer(Kelno& store, std::string_view sql, std::int64_t ns) {
  KELNO_TRY(auto rows, store.db().query(sql, {pi(ns)}));
  if (rows.empty()) return 0;
  return rows.front().integer(0).value_or(0);
}

}  // namespace

Result<std::vector<core::Grant>> authz_grants(Kelno& store, std::string_view principal) {
  // Asks for one fact more than the cap so that an overflow shows: 256 facts are accepted, while a
  // 257th triggers the refusal below instead of being cut off unnoticed.
  KELNO_TRY(auto facts, recall_raw(store, kAuthzNamespace, principal, std::string(kPermitsRelation),
                                   kMaxGrantFacts + 1));
  if (facts.size() > kMaxGrantFacts) {
    std::string message = "principal ";
    core::append_quote_debug(message, principal);
    message.append(" holds more than ")
        .append(std::to_string(kMaxGrantFacts))
        .append(
            " grant grains \u2014 refusing to resolve a SILENT SUBSET of its rights. Pack namespaces into "
            "fewer grants (one grant may name many namespaces) and retire the rest");
    return std::unexpected(KelnoError::validation(std::move(message)));
  }
  std::vector<core::Grant> grants;
  grants.reserve(facts.size());
  for (const auto& fact : facts) {
    const auto object = fact.get_str("object");
    if (!object) continue;
    auto grant = core::Grant::from_object_string(*object);
    // An unparsable fact is skipped rather than failing the call, so it can only leave the
    // principal with fewer rights, and the other grants still count.
    if (!grant) continue;
    grants.push_back(std::move(*grant));
  }
  return grants;
}

Result<std::int64_t> authz_epoch(Kelno& store) {
  KELNO_TRY(auto ns, store.term_lookup(kAuthzNamespace));
  // Without a term for the namespace there are no rows to look for, and the epoch is 0.
  if (!ns) return 0;
  KELNO_TRY(std::int64_t m, first_integer(store, "SELECT COALESCE(MAX(seq), 0) FROM grains WHERE ns = ?1", *ns));
  // The highest seq alone would miss an op-log row stored without a new grain, so the row count is
  // the second part.
  KELNO_TRY(std::int64_t c, first_integer(store, "SELECT COUNT(*) FROM oplog WHERE ns = ?1", *ns));
  // Wrapping arithmetic: the value only has to change, its size means nothing.
  const std::uint64_t epoch = static_cast<std::uint64_t>(m) * kEpochFactor + static_cast<std::uint64_t>(c);
  // With m 12 and c 5 the epoch is 12000041; m 13 and c 4 give 13000043, so opposite changes do
  // not cancel out. The sum is unsigned because signed overflow is undefined, and the cast back
  // may yield a negative number.
  return static_cast<std::int64_t>(epoch);
}

Result<std::vector<core::DeserializedGrain>> recent_grant_facts(Kelno& store, std::size_t limit) {
  std::vector<core::DeserializedGrain> out;
  KELNO_TRY(auto ns, store.term_lookup(kAuthzNamespace));
  if (!ns) return out;
  const auto max_limit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  // The limit is bound as a signed 64-bit integer, and a larger value would turn negative in the
  // cast.
  if (limit > max_limit) limit = max_limit;
  // The grain table's type column holds the GrainType value, as the write
  // path stores it.
  KELNO_TRY(auto rows, store.db().query("SELECT blob FROM grains WHERE ns = ?1 AND gtype = ?2 ORDER BY seq DESC LIMIT ?3",
                                        {pi(*ns), pi(static_cast<std::int64_t>(core::GrainType::Fact)),
                                         pi(static_cast<std::int64_t>(limit))}));
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto blob = row.blob(0);
    // Rows without a blob are passed over, so the list can be shorter than the limit even when
    // more facts exist.
    if (!blob) continue;
    // Unlike in authz_grants, one grain that does not deserialize fails the whole call.
    KELNO_TRY(auto grain, core::deserialize_blob(std::span<const std::uint8_t>(*blob)));
    out.push_back(std::move(grain));
  }
  // Runs over the complete list just before it is returned; if it fails, the caller gets the error
  // and no grains.
  KELNO_TRY_VOID(egress_exit(store, kAuthzNamespace, out));
  return out;
}

core::Fact grant_fact(std::string principal, std::string object, std::string_view grantor,
                      std::optional<std::string_view> because, std::int64_t created_at_ms,
                      std::optional<std::string_view> revoked) {
  core::Fact fact(std::move(principal), std::string(kPermitsRelation), std::move(object));
  fact.common().namespace_ = std::string(kAuthzNamespace);
  fact.common().created_at = created_at_ms;
  nlohmann::json context = nlohmann::json::object();
  context["because"] = std::string(because.value_or(""));
  context["grantor"] = std::string(grantor);
  // The key is left out on a plain grant rather than stored empty, so its presence marks a
  // replacement.
  if (revoked) context["revoked"] = std::string(*revoked);
  fact.common().context = std::move(context);
  return fact;
}

}  // namespace kelno::store
