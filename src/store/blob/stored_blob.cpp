/*
 * Builds the error that blob reads return for an absent blob.
 */
#include "store/blob/stored_blob.hpp"

#include <string>

namespace kelno::store {

KelnoError blob_missing(std::string_view uri) { return db_err("blob missing: " + std::string(uri)); }

}  // namespace kelno::store
