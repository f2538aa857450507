#pragma once
// A backend whose memory several processes write at once (a PostgreSQL
// schema). There a batch write takes its sequence numbers apart from its
// transaction and writes the rows keyed by its own seqs, its grain rows and
// its heads and latest entities before it takes the counter locks, so that
// writers overlap; the counter locks then cover only the rows whose order is
// the commit order (see store/write/shared_batch_write.hpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <span>
#include <utility>
#include <vector>

#include <unordered_set>

#include "core/hash.hpp"
#include "store/db.hpp"

namespace kelno::store {

struct GrainPrep;
class NamedIds;

// What `SharedSchemaDb::reserve_commit_order` took.
struct CommitOrder {
  std::int64_t first_op = 0;
  std::int64_t first_hlc = 0;
  // The rows of each query sent with the reservation, in their order.
  std::vector<std::vector<Row>> answers;
};

class SharedSchemaDb {
 public:
  virtual ~SharedSchemaDb() = default;
  // The first of `n` sequence numbers taken in a statement of their own,
  // outside any transaction and committed at once, so that no lock on the
  // counter outlasts the statement; a write that then fails leaves them
  // unused. None inside a transaction, or when the counter is missing (the
  // caller then takes them with `Db::reserve_write`).
  virtual Result<std::optional<std::int64_t>> reserve_seqs_apart(std::uint64_t n) = 0;
  // Inside the caller's transaction: `n` op-log numbers and `n` clock
  // values (the clock's first value at least `clock_floor`, as
  // `Db::reserve_write` gives them), under the locks of those two counters,
  // held until the transaction ends. Those locks exclude every other
  // writer's reservation; the seq counter stays free for
  // `reserve_seqs_apart`. The hot queries `then` run right after the
  // reservation, under its locks, in the same round trip: whoever holds
  // the locks holds up every other writer, so what must be read under them
  // is asked for with them.
  virtual Result<CommitOrder> reserve_commit_order(std::uint64_t n, std::int64_t clock_floor,
                                                   std::span<const HotStatement> then) = 0;
  // Inside the caller's transaction, before the counter locks: the grain
  // rows of `preps` (grain i at seq seqs[i]), inserted in address order,
  // each unless a grain of its address is stored or being stored by another
  // writer (whose outcome it waits for: a writer that rolls back leaves the
  // address free). By grain position, 1 for each grain inserted. Every
  // writer inserting its grains in address order, no two of them wait on
  // each other.
  virtual Result<std::vector<std::uint8_t>> insert_new_grains(std::span<const GrainPrep> preps,
                                                               std::span<const std::int64_t> seqs) = 0;
  // Inside the caller's transaction: which of `hashes` have a grain row, in
  // one statement however many they are.
  virtual Result<std::unordered_set<core::Hash>> stored_among(std::span<const core::Hash> hashes) = 0;
  // Inside the caller's transaction: of each (ns, s, p) key of `keys` whose
  // latest entity's head remains, that head's rows (ns, s, p, created_at,
  // hash), in one statement however many keys there are.
  virtual Result<std::vector<Row>> latest_heads_among(
      std::span<const std::tuple<std::int64_t, std::int64_t, std::int64_t>> keys) = 0;
  // Inside the caller's transaction, before the counter locks: the heads
  // and latest-entity rows of `preps` (grain i at seq seqs[i]) that have a
  // full triple. Of each (ns, s, p) key the grain of the largest seq
  // becomes the key's only head and its latest entity, unless the key's
  // latest entity is a grain of a larger seq already, whose heads and
  // latest entity then stay: every key ends as if the grains of all
  // writers had been written in seq order, in whatever order the writers
  // commit. Each key's latest-entity row is locked before its heads are
  // touched, the keys in an order every writer keeps, so that two writers
  // meeting on several keys never wait on each other. A few keys' rows may
  // go with the transaction's next step, which then reports their failure.
  virtual Result<void> write_entity_rows(std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs) = 0;
  // Whether a write failed only because the server broke a deadlock by
  // rolling it back. A batch write waits on the counter locks while it holds
  // its new grain rows and its keys' latest-entity rows, and a single write
  // holds the counter locks for its whole transaction: one storing the same
  // grain, or writing the same key, as a batch at the same moment can close
  // a cycle. Either write, rolled back, may simply run again
  // (store/write/deadlock_retry.hpp).
  virtual bool lost_to_deadlock(const KelnoError& e) const = 0;
  // Whether `begin_apart` can keep a connection beside the transaction's.
  virtual bool works_apart() const = 0;
  // Begins a transaction as `Db::begin` does, on one of two connections
  // taken at once; the other serves `apart` until the transaction ends.
  virtual Result<void> begin_apart() = 0;
  // Inside a transaction begun by `begin_apart`: runs `work` (on this
  // thread) as if no transaction were open, its statements on the kept
  // connection, each committing on its own, while the transaction's queued
  // bulk writes go on on its connection. Only for statements on rows the
  // transaction does not write (dictionary ids); the transaction's pending
  // writes are not waited for.
  virtual Result<void> apart(const std::function<Result<void>()>& work) = 0;

  // Dictionary and vocabulary ids an erasure retired (a term renamed, a
  // word deleted) are ids another process may hold in its caches. Every
  // retirement advances a generation, inside the erasure's transaction and
  // under its counter locks; each reservation reads it under those locks.
  // A reservation that finds it moved calls `drop_cached` (the handle then
  // forgets every cached id) and asks, still under the locks, whether any
  // id of `named` (the ids the write was handed) was retired: the write
  // goes on when none was, and fails as a lost write when one was, or when
  // no write is collecting them; it then runs again from its first lookup
  // (store/write/deadlock_retry.hpp). Until the erasure commits no
  // reservation passes, and after it none with a stale id commits.
  virtual void on_ids_retired(std::function<void()> drop_cached, std::function<const NamedIds*()> named) = 0;
  // The generation as the server holds it now, outside any transaction;
  // a reader compares it before and after a read to learn whether an id it
  // read with may have been retired meanwhile.
  virtual Result<std::int64_t> retired_generation_now() = 0;
  // From now on, each query outside a transaction that runs once the
  // collecting read has been handed an id reads the generation too, in the
  // same exchange and after its own rows: a read-only handle's check then
  // costs no round trip of its own.
  virtual void carry_generation_with_reads() = 0;
  // The generation read with the last statement this handle ran, when
  // that statement carried it; none when it did not.
  virtual std::optional<std::int64_t> generation_after_last_statement() const = 0;
  // Whether `generation` is the one this handle's caches were filled
  // under; when it is not, the caches are dropped (by `drop_cached`) and it
  // becomes the handle's.
  virtual bool caches_current_at(std::int64_t generation) = 0;
  // Inside an erasure's transaction, after it deleted vocabulary rows (a
  // term's scrub advances the generation by itself).
  virtual Result<void> retire_ids() = 0;
  // Inside the caller's transaction, to its end: the server reads through
  // an index wherever one serves. An erasure finds every row it reads by
  // grain or by id through one, and holds the writers' lock while it reads;
  // the planner of a table filled moments ago, before the server gathered
  // its statistics, would otherwise scan the whole table for a list of a
  // few hundred grains.
  virtual Result<void> read_through_indexes() = 0;
};

// The backend as a SharedSchemaDb, when it is one.
SharedSchemaDb* shared_schema(Db& db);

}  // namespace kelno::store
