#pragma once
// The one way the run machinery adds a record of its own (journal records,
// the manifest and its link, markers): inside its write scope, the only place
// such a record may be stored. A record already stored gives its address
// without being written again.
#include "core/grain/grain.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {

inline core::Result<core::Hash> add_journal_record(store::Kelno& store, const core::AddableDyn& record) {
  store::MachineryWrite machinery;
  return store::add(store, record);
}

}  // namespace kelno::run::journal
