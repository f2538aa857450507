#pragma once
// A read-only handle caches dictionary ids, and an erasure by the memory's
// writer in another process may retire one: a name erased and written
// again gets a new id, which the cached one hides. The read learns of it
// afterwards and then runs once more on emptied caches, looking every name
// up as a freshly opened handle would; a retirement during that second run
// is what a fresh handle would have met as well.
//
// On a file the check follows the read, so that it rides on the read's own
// transactions (Kelno::forget_ids_an_erasure_retired): when nothing was
// committed since the last call it costs no statement. On a PostgreSQL
// schema the ids a read used are collected while it runs, and the server's
// retirement count says whether any was retired (Kelno::read_met_retirement);
// the read's last statement brings the count back with its rows when it can
// (pg/query_then_generation.hpp), so the check costs no round trip.
#include <cstdint>
#include <utility>

#include "store/kelno.hpp"
#include "store/named_ids.hpp"

namespace kelno::store {

// `read()` (a Result) on `store`, run again when it used an id an erasure
// retired meanwhile; on any other handle simply `read()`.
template <class Read>
auto read_as_if_fresh(Kelno& store, Read&& read) -> decltype(read()) {
  if (store.checks_retirements_after_reads()) {
    const std::uint64_t before = store.db().statements_run();
    auto out = read();
    auto met = store.forget_ids_an_erasure_retired(before);
    if (!met) {
      if (!out) return out;
      return std::unexpected(std::move(met).error());
    }
    if (*met) return read();
    return out;
  }
  if (!store.rereads_after_retirements()) return read();
  auto out = [&] {
    const NamingIds naming(store.named_ids());
    return read();
  }();
  auto met = store.read_met_retirement();
  if (!met) {
    if (!out) return out;
    return std::unexpected(std::move(met).error());
  }
  if (*met) return read();
  return out;
}

}  // namespace kelno::store
