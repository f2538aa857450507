#pragma once
// Pinning the saved query of every "query" read into its declaration, so a
// run executes the body it started with even when the query is edited later.
#include "run/memread/declared_reads.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::memread {

// Each "query" read gets the body of its saved query (a stored row, else a
// built-in), the body's hash and the declared parameters; the read's own
// parameters must all be declared and cover every required one. Reads of
// other ops are left untouched. A refusal is RUN-E031.
run_core::RunResult<void> pin_queries(Reads& reads, store::Kelno& store);

}  // namespace kelno::run::memread
