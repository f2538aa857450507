#pragma once
// A read-only handle of a memory that other processes write and erase in
// caches dictionary ids, and an erasure there may retire one while a read
// is using it: a name erased and written again gets a new id, which the
// cached one hides. The read learns of it afterwards (Kelno::
// read_met_retirement) and then runs once more on emptied caches, looking
// every name up as a freshly opened handle would; a retirement during that
// second run is what a fresh handle would have met as well.
#include <utility>

#include "store/kelno.hpp"
#include "store/named_ids.hpp"

namespace kelno::store {

// `read()` (a Result) on `store`, run again when it used an id an erasure
// retired meanwhile; on any other handle simply `read()`.
template <class Read>
auto read_as_if_fresh(Kelno& store, Read&& read) -> decltype(read()) {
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
