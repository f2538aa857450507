#include "store/governance/append_audit.hpp"

#include <charconv>

#include "core/json/debug_quote.hpp"
#include "store/clock.hpp"
#include "core/authz/audit_observation.hpp"
#include "store/kelno.hpp"
#include "store/write/engine_write.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {

namespace {

constexpr int kClaimAttempts = 16;

KelnoError unreadable_head(std::string_view value) {
  return KelnoError::validation("unreadable audit chain head " + core::quote_debug(value));
}

}  // namespace

Result<std::pair<std::uint64_t, std::optional<std::string>>> next_audit_slot(
    const std::optional<std::string>& head) {
  using Slot = std::pair<std::uint64_t, std::optional<std::string>>;
  if (!head) return Slot{1, std::nullopt};
  const std::size_t colon = head->find(':');
  if (colon == std::string::npos) return std::unexpected(unreadable_head(*head));
  std::string_view number = std::string_view(*head).substr(0, colon);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::unexpected(unreadable_head(*head));
  std::uint64_t seq = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::unexpected(unreadable_head(*head));
  }
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seq);
  if (ec != std::errc{} || end != number.data() + number.size() || seq == UINT64_MAX) {
    // A head at the largest sequence number has no successor either.
    return std::unexpected(unreadable_head(*head));
  }
  return Slot{seq + 1, head->substr(colon + 1)};
}

AuditAppender::AuditAppender(Kelno& store) : store_(store), dictionary_(store) {}

Result<core::Hash> AuditAppender::append(core::Observation record) {
  Db& db = store_.db();
  // The counter locks before the chain's head, as every other write takes
  // them before its rows: an erasure holds them from its start and claims
  // the head last, so a record claiming the head first would hold what the
  // erasure needs next while waiting for what it holds. Taken in one order,
  // the two queue on the counters. On a memory file this takes nothing.
  KELNO_TRY(auto range, db.reserve_write(1, 1, 1, hlc_now(), 0));
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    KELNO_TRY(auto head, store_.meta_get(kAuditHeadKey));
    KELNO_TRY(auto slot, next_audit_slot(head));
    core::Observation chained = record;
    core::chain_audit_observation(chained, slot.second, slot.first);
    KELNO_TRY(core::GrainRecord bytes, chained.serialize_dyn());
    const std::string new_head = std::to_string(slot.first) + ":" + bytes.hash.to_hex();
    KELNO_TRY(bool claimed, store_.meta_cas(kAuditHeadKey, head, new_head));
    if (!claimed) continue;

    const core::Hash hash = bytes.hash;
    // The audit appender is the engine's own writer of its namespace.
    const EngineWrite engine;
    KELNO_TRY(GrainPrep prep, prep_from_blob(store_, std::move(bytes.bytes), hash, true));
    std::vector<GrainPrep> preps;
    preps.push_back(std::move(prep));
    Reservation r = reserve_numbers(store_, 1);
    if (range) {
      r.first_seq = range->first_seq;
      r.first_op = range->first_op_seq;
      r.first_hlc = range->first_hlc;
    }
    // Several records may be appended in one transaction (an erasure and
    // the runs it took records from): each writes only the rows it added.
    KELNO_TRY_VOID(dictionary_.write_new());
    KELNO_TRY_VOID(insert_prepped(db, preps, r.first_seq, r.first_op, r.first_hlc, dictionary_.fresh_terms_from()));
    const auto delta = fts_delta(preps);
    docs_ += delta.first;
    doc_len_ += delta.second;
    return hash;
  }
  return std::unexpected(
      KelnoError::storage("could not claim an audit chain slot \u2014 too many concurrent appenders"));
}

void AuditAppender::committed() {
  dictionary_.committed();
  store_.counters().doc_count += docs_;
  store_.counters().total_doc_len += doc_len_;
  docs_ = 0;
  doc_len_ = 0;
}

Result<core::Hash> append_audit(Kelno& store, core::Observation record) {
  std::vector<core::Observation> one;
  one.push_back(std::move(record));
  KELNO_TRY(auto hashes, append_audits(store, std::move(one)));
  return hashes.front();
}

Result<std::vector<core::Hash>> append_audits(Kelno& store, std::vector<core::Observation> records) {
  if (records.empty()) return std::vector<core::Hash>{};
  KELNO_TRY_VOID(store.check_writable("append an audit record"));
  Db& db = store.db();
  // The counter locks come first, the record's key after; a rerun claims
  // the chain's next slots afresh.
  return retrying_lost_deadlocks(store, [&]() -> Result<std::vector<core::Hash>> {
    AuditAppender appender(store);
    KELNO_TRY_VOID(db.begin());
    std::vector<core::Hash> hashes;
    hashes.reserve(records.size());
    for (const core::Observation& record : records) {
      auto hash = appender.append(record);
      if (!hash) return std::unexpected(rollback_with(db, std::move(hash).error()));
      hashes.push_back(*hash);
    }
    if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
    appender.committed();
    return hashes;
  });
}

}  // namespace kelno::store
