#include "store/term_lookups.hpp"

#include "store/kelno.hpp"

namespace kelno::store {

TermBatchLookup* term_batch_lookup(Db& db) { return dynamic_cast<TermBatchLookup*>(&db); }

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
    store.term_ids().emplace(asked[k], *found[k]);
    store.named_ids().term(*found[k]);
    out[missed[k]] = found[k];
  }
  return out;
}

}  // namespace kelno::store
