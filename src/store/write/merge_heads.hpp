#pragma once
// Closing an open fork: one new fact becomes the only head of a (namespace,
// subject, relation) pair and supersedes every head it had, in one
// transaction. The fact's derived_from is the newest head and its context's
// "merge_parents" lists every head, newest first (created_at, then the
// larger address).
//
// Rows: the fact with all its index rows and an op-1 row; each head that is
// still current marked superseded by it (a head superseded meanwhile keeps
// its successor); one op-2 row for the whole merge, with the namespace's
// term id like every other op-log row.
#include <string_view>

#include "core/grain/fact.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// STO-E004 on a read-only handle; VAL-E001 "merge_heads needs an open fork;
// {n} head(s) present" with fewer than two heads. The fact's namespace,
// subject and relation are the pair's.
Result<core::Hash> merge_heads(Kelno& store, core::Fact fact);

}  // namespace kelno::store
