#pragma once
// The current record of one of a run's machinery relations (its manifest
// link, its cancel marker) as the machinery wrote it.
//
// The head a (namespace, subject, relation) key keeps is derived state, and
// a host may write a fact under any run's subject (record_run_manifest, or a
// plain fact): a head that is no machinery record of this run is passed
// over, and the newest such record of the run's journal is taken instead.
// Whatever a host writes, the answer is a record only the machinery stores.
#include <optional>
#include <string_view>

#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

// The newest record under subject "run:<run_id>" and `relation` in `ns`
// that is a machinery record of `run_id`; none when the key has no head or
// the run has no such record. The caller holds the facade's store lock.
core::Result<std::optional<core::DeserializedGrain>> machinery_head(store::Kelno& store, std::string_view ns,
                                                                    std::string_view run_id,
                                                                    std::string_view relation);

}  // namespace kelno::run::journal
