#pragma once
// Pinning the saved query of every "query" read into its declaration, so a
// run executes the body it started with even when the query is edited later.
#include "run/memread/declared_reads.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::memread {

// Reads of other ops are left untouched. Saved queries are not served by
// this build yet: a query read is refused (RUN-E031) rather than pinned
// without its body.
run_core::RunResult<void> pin_queries(Reads& reads, store::Kelno& store);

}  // namespace kelno::run::memread
