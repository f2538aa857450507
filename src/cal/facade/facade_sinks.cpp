/*
 * Writes a single grain by handing it to the store's add, add-if-novel or supersede function,
 * passing the store's result or error back to the caller.
 */
#include "cal/facade/facade_sinks.hpp"

#include "store/write/add_batch.hpp"
#include "store/write/add_if_novel.hpp"
#include "store/write/supersede.hpp"

namespace kelno::cal {

core::Result<core::Hash> add_one_grain(store::Kelno& store, const core::AddableDyn& grain) {
  const core::AddableDyn* one[] = {&grain};
  KELNO_TRY(auto hashes, store::add_batch_inner(store, one));
  // An empty list has no front() to return, so a successful add without an address is reported as
  // an internal error.
  if (hashes.empty()) return std::unexpected(core::KelnoError::internal("the store added a grain but returned no address"));
  return hashes.front();
}

core::Result<std::pair<core::Hash, bool>> add_one_grain_if_novel(store::Kelno& store,
                                                                 const core::AddableDyn& grain) {
  return store::add_dyn_if_novel(store, grain);
}

core::Result<core::Hash> supersede_grain(store::Kelno& store, const core::Hash& target, core::Grain& new_version) {
  return store::supersede(store, target, new_version);
}

}  // namespace kelno::cal
