#include "store/write/deadlock_retry.hpp"

#include <string>

#include "store/kelno.hpp"
#include "store/shared_schema_db.hpp"

namespace kelno::store {

bool lost_to_deadlock(Kelno& store, const core::KelnoError& e) {
  const SharedSchemaDb* shared = shared_schema(store.db());
  return shared != nullptr && shared->lost_to_deadlock(e);
}

NamedIds& ids_named_by_attempts(Kelno& store) { return store.named_ids(); }

core::KelnoError given_up(const core::KelnoError& last, int attempts) {
  return core::KelnoError::storage(
      "write given up after " + std::to_string(attempts) +
      " attempts \xE2\x80\x94 each was rolled back, lost to a deadlock with another writer or to an erasure that "
      "retired dictionary ids it names, and the write was not run again: nothing of it was stored, and it may "
      "simply be run again (the last attempt: " + last.payload() + ")");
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
