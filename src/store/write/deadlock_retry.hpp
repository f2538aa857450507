#pragma once
// Where several processes write one memory at once, a writer waiting on a
// row another holds while the other waits on one it holds closes a cycle
// that the server breaks by rolling one of them back. A batch holds its
// keys' rows while it waits for the counter locks; a single write holds the
// counter locks from its start and may then need a key a batch holds. The
// write rolled back changed nothing: it runs again from its first read, by
// when the other writer has ended, so it sees what that one stored and
// stores and answers what it would have coming after it.
#include "core/result.hpp"
#include "store/named_ids.hpp"

namespace kelno::store {

class Kelno;

// Whether `e` says only that the server rolled the write back to break a
// deadlock; never on a backend written by one process.
bool lost_to_deadlock(Kelno& store, const core::KelnoError& e);

// Before a rerun: the handle's dictionary and vocabulary ids leave its
// caches. A write that interns inside its transaction (an audit record's
// terms) caches the ids of rows it inserted there, which the rollback took
// back; the rerun must ask for them again, or its rows name ids no term
// has.
void forget_ids_of_lost_attempt(Kelno& store);

// The ids the attempt is handed are collected while it runs (named_ids.hpp).
NamedIds& ids_named_by_attempts(Kelno& store);

// What a write that lost every attempt returns: a failure that says it was
// given up, not run again, and that nothing of it was stored; not itself a
// lost write, so that a write around this one does not run it again too.
core::KelnoError given_up(const core::KelnoError& last, int attempts);

// The result of `once()`, called again while it fails only by losing a
// deadlock or meeting an erasure that retired ids it names, a few times at
// most. `once` runs a whole write, transaction and the reads it depends
// on, and begins with no transaction open. A write meets a retirement only
// when the erasure renamed a term it names (each attempt looks its terms up
// afresh), so losing every attempt takes erasures of its own terms
// committed between each attempt's look-ups and its commit.
template <class Once>
auto retrying_lost_deadlocks(Kelno& store, Once&& once) -> decltype(once()) {
  constexpr int kRetries = 8;
  for (int attempt = 0;; ++attempt) {
    auto done = [&] {
      const NamingIds naming(ids_named_by_attempts(store));
      return once();
    }();
    if (done || !lost_to_deadlock(store, done.error())) return done;
    if (attempt == kRetries) return std::unexpected(given_up(done.error(), attempt + 1));
    forget_ids_of_lost_attempt(store);
  }
}

}  // namespace kelno::store
