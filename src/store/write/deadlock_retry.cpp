#include "store/write/deadlock_retry.hpp"

#include "store/kelno.hpp"
#include "store/shared_schema_db.hpp"

namespace kelno::store {

bool lost_to_deadlock(Kelno& store, const core::KelnoError& e) {
  const SharedSchemaDb* shared = shared_schema(store.db());
  return shared != nullptr && shared->lost_to_deadlock(e);
}

void forget_ids_of_lost_attempt(Kelno& store) {
  // Only a backend that hands out the ids itself reruns a write, so every
  // id cached is asked for again from the server, which answers the stored
  // ones unchanged.
  store.term_ids().clear();
  store.fts_vocab_ids().clear();
  store.vocab_state() = {};
}

}  // namespace kelno::store
