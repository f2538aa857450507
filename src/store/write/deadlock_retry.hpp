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

namespace kelno::store {

class Db;

// Whether `e` says only that the server rolled the write back to break a
// deadlock; never on a backend written by one process.
bool lost_to_deadlock(Db& db, const core::KelnoError& e);

// The result of `once()`, called again while it fails only by losing a
// deadlock, a few times at most. `once` runs a whole write, transaction
// and the reads it depends on, and begins with no transaction open.
template <class Once>
auto retrying_lost_deadlocks(Db& db, Once&& once) -> decltype(once()) {
  constexpr int kDeadlockRetries = 3;
  for (int attempt = 0;; ++attempt) {
    auto done = once();
    if (done || attempt == kDeadlockRetries || !lost_to_deadlock(db, done.error())) return done;
  }
}

}  // namespace kelno::store
