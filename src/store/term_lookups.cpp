#include "store/term_lookups.hpp"

#include <unordered_map>

#include "store/kelno.hpp"

namespace kelno::store {

TermBatchLookup* term_batch_lookup(Db& db) { return dynamic_cast<TermBatchLookup*>(&db); }

TokenBatchLookup* token_batch_lookup(Db& db) { return dynamic_cast<TokenBatchLookup*>(&db); }

Result<std::vector<std::optional<std::int64_t>>> term_lookups(Kelno& store, std::span<const std::string> terms) {
  std::vector<std::optional<std::int64_t>> out(terms.size());
  std::vector<std::size_t> missed;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (auto id = store.term_ids().find(terms[i])) {
      store.named_ids().term(*id);
      out[i] = id;
    } else {
      missed.push_back(i);
    }
  }
  if (missed.empty()) return out;
  // One at a time, a name holding a NUL is refused as term_lookup refuses it.
  for (std::size_t i : missed) {
    if (terms[i].find('\0') == std::string::npos) continue;
    KELNO_TRY(auto refused, store.term_lookup(terms[i]));
    out[i] = refused;
  }
  TermBatchLookup* batch = term_batch_lookup(store.db());
  if (batch == nullptr || missed.size() == 1) {
    for (std::size_t i : missed) {
      KELNO_TRY(out[i], store.term_lookup(terms[i]));
    }
    return out;
  }
  std::vector<std::string> asked;
  asked.reserve(missed.size());
  for (std::size_t i : missed) asked.push_back(terms[i]);
  KELNO_TRY(auto found, batch->lookup_terms(asked));
  for (std::size_t k = 0; k < missed.size() && k < found.size(); ++k) {
    if (!found[k]) continue;
    store.cache_term(asked[k], *found[k]);
    store.named_ids().term(*found[k]);
    out[missed[k]] = found[k];
  }
  return out;
}

Result<void> term_ids_in_turn(Kelno& store, std::span<const std::string_view> terms) {
  TermBatchLookup* batch = term_batch_lookup(store.db());
  // The distinct terms the cache lacks, up to the first one term_id refuses
  // (those from there on go to term_id, which reports it).
  std::vector<std::string> asked;
  std::unordered_map<std::string_view, std::size_t> asked_at;
  if (batch != nullptr) {
    for (std::string_view term : terms) {
      if (store.term_ids().find(term)) continue;
      if (term.find('\0') != std::string_view::npos) break;
      if (asked_at.try_emplace(term, asked.size()).second) asked.emplace_back(term);
    }
  }
  if (asked.size() < 2) {
    for (std::string_view term : terms) KELNO_TRY_VOID(store.term_id(term));
    return {};
  }
  KELNO_TRY(auto stored, batch->lookup_terms(asked));
  if (stored.size() != asked.size()) return std::unexpected(db_err("a batched term lookup lost its order"));
  // Nothing but this loop writes the dictionary meanwhile, so what was
  // looked up stays true, with each id handed out here recorded as it is:
  // a term dropped from the cache since (a small cache, outside a batch)
  // is not looked up again.
  for (std::string_view term : terms) {
    const auto at = asked_at.find(term);
    if (at == asked_at.end()) {
      KELNO_TRY_VOID(store.term_id(term));
      continue;
    }
    if (auto id = store.term_ids().find(term)) {
      store.named_ids().term(*id);
      continue;
    }
    std::optional<std::int64_t>& known = stored[at->second];
    KELNO_TRY(known, store.term_id_after_lookup(term, known));
  }
  return {};
}

}  // namespace kelno::store
