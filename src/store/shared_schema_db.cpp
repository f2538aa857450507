/*
 * Cross-casts a backend to its shared-schema interface, giving null without one.
 */
#include "store/shared_schema_db.hpp"

namespace kelno::store {

SharedSchemaDb* shared_schema(Db& db) { return dynamic_cast<SharedSchemaDb*>(&db); }

}  // namespace kelno::store
