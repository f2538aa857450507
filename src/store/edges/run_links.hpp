#pragma once
// A run's manifest links: the records by which a run id names one run and
// no other (machinery_record.hpp). A bundle names which run its journal
// records belong to by carrying the link of each run they name, and an
// import holds that against the links this memory holds.
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// The manifest links of `run_id` this memory holds, written by its
// machinery (a host's own fact under a run's subject names no governed run).
core::Result<std::vector<core::Hash>> held_manifest_links(Kelno& store, const std::string& run_id);

}  // namespace kelno::store
