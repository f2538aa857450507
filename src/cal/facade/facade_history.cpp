// The versions of one (namespace, subject, relation) pair: the current head,
// then each predecessor through the stored supersedes links, newest first.
// The walk stops once it holds more than 512 entries, without an error, so a
// long (or damaged, looping) chain yields its 513 newest entries. Each
// entry's successor is the grain row's own superseded_by column, not the
// walk order. Object texts leave through the namespace's egress step.
#include "cal/facade/kelno_facade.hpp"
#include "core/record/grain_reader.hpp"
#include "store/db.hpp"
#include "store/kelno.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::cal {
namespace {

constexpr std::size_t kHistoryBound = 512;
constexpr std::string_view kVersionRow = "SELECT blob, superseded_by, supersedes FROM grains WHERE hash = ?1";

std::optional<core::Hash> address_column(const store::Row& row, std::size_t column) {
  auto bytes = row.blob(column);
  if (!bytes || bytes->size() < core::Hash::Bytes{}.size()) return std::nullopt;
  core::Hash::Bytes raw{};
  std::copy_n(bytes->begin(), raw.size(), raw.begin());
  return core::Hash(raw);
}

// Each object text is scanned as free text: it rides through the egress
// step alone in a field that is neither an identity nor structural.
core::Result<void> egress_objects(store::Kelno& s, std::string_view ns, std::vector<VersionEntry>& entries) {
  if (!store::egress_engaged(s)) return {};
  std::vector<core::DeserializedGrain> carriers;
  carriers.reserve(entries.size());
  for (const VersionEntry& e : entries) {
    core::DeserializedGrain carrier{core::MgHeader{}, core::GrainType::Fact, {}, e.hash};
    carrier.fields.emplace("object", e.object.value_or(""));
    carriers.push_back(std::move(carrier));
  }
  KELNO_TRY_VOID(store::egress_exit(s, ns, carriers));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto text = carriers[i].get_str("object")) entries[i].object = std::string(*text);
  }
  return {};
}

core::Result<std::vector<VersionEntry>> pair_history(store::Kelno& s, std::string_view ns, std::string_view subject,
                                                     std::string_view relation) {
  std::vector<VersionEntry> out;
  KELNO_TRY(auto head, store::latest_stored(s, ns, subject, relation));
  if (!head) return out;
  std::optional<core::Hash> at = head->hash;
  while (at) {
    KELNO_TRY(auto rows, s.db().query(kVersionRow, {store::hash_param(*at)}));
    if (rows.empty()) break;
    const store::Row& row = rows.front();
    if (auto blob = row.blob(0)) {
      KELNO_TRY(auto grain, store::decode_stored(std::span<const std::uint8_t>(*blob), *at));
      out.push_back(VersionEntry{*at, std::string(grain.get_str("object").value_or("")),
                                 grain.get_i64("created_at").value_or(0), grain.get_f64("confidence").value_or(0.0),
                                 address_column(row, 1)});
    }
    if (out.size() > kHistoryBound) break;
    at = address_column(row, 2);
  }
  KELNO_TRY_VOID(egress_objects(s, ns, out));
  return out;
}

}  // namespace

core::Result<std::vector<VersionEntry>> KelnoFacade::get_history(std::string_view namespace_name,
                                                                 std::string_view subject,
                                                                 std::string_view relation) const {
  KELNO_TRY_VOID(rights().check(core::Verb::Read, namespace_name));
  return with_store([&](store::Kelno& s) { return pair_history(s, namespace_name, subject, relation); });
}

}  // namespace kelno::cal
