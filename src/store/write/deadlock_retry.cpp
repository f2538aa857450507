#include "store/write/deadlock_retry.hpp"

#include "store/shared_schema_db.hpp"

namespace kelno::store {

bool lost_to_deadlock(Db& db, const core::KelnoError& e) {
  const SharedSchemaDb* shared = shared_schema(db);
  return shared != nullptr && shared->lost_to_deadlock(e);
}

}  // namespace kelno::store
