#include "store/recall/records_of_kind.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "store/kelno.hpp"

namespace kelno::store {

Result<std::vector<std::optional<StoredRecord>>> records_of_kind(Kelno& store, std::span<const core::Hash> addresses,
                                                                 core::GrainType kind,
                                                                 std::optional<std::string_view> skip_ns) {
  std::vector<std::optional<StoredRecord>> out(addresses.size());
  std::optional<std::int64_t> skip_id;
  if (skip_ns) {
    KELNO_TRY(skip_id, store.term_lookup(*skip_ns));
  }
  for (std::size_t first = 0; first < addresses.size(); first += kRecordsPerStatement) {
    const std::size_t count = std::min(kRecordsPerStatement, addresses.size() - first);
    // The namespace is tested before the record is read, so that a skipped
    // row's record (perhaps megabytes) is never copied out.
    std::string sql = "SELECT hash, blob FROM grains WHERE gtype = ?1 AND (ns <> ?2 OR ns IS NULL) AND hash IN (";
    Params params;
    params.reserve(count + 2);
    params.push_back(pi(static_cast<std::int64_t>(kind)));
    // An id no term has when no namespace is skipped.
    params.push_back(pi(skip_id.value_or(-1)));
    // An address may be asked for more than once; each asking gets it.
    std::multimap<core::Hash, std::size_t> where;
    for (std::size_t i = 0; i < count; ++i) {
      sql += (i ? ",?" : "?") + std::to_string(i + 3);
      params.push_back(hash_param(addresses[first + i]));
      where.emplace(addresses[first + i], first + i);
    }
    sql += ")";
    KELNO_TRY(auto rows, store.db().query(sql, std::move(params)));
    for (Row& row : rows) {
      const auto* address = std::get_if<Bytes>(&row.values[0]);
      auto* blob = std::get_if<Bytes>(&row.values[1]);
      if (address == nullptr || blob == nullptr) continue;
      auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*address));
      if (!hash) continue;
      for (auto [it, end] = where.equal_range(*hash); it != end; ++it) out[it->second] = StoredRecord{*hash, *blob};
    }
  }
  return out;
}

}  // namespace kelno::store
