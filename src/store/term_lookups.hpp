#pragma once
// Dictionary ids of many terms at once. Where a lookup the handle has not
// cached is a round trip to a server (PostgreSQL), the terms it misses are
// looked up together, a few statements in one pipeline, instead of one
// round trip each: the first full read of the loop state otherwise pays
// one for each of its thousands of part subjects. On a memory file the
// terms a batch write names and the cache lacks are looked up together
// too, in one statement instead of one each (with a read transaction of
// its own each, outside the write).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// A backend that looks many terms up in one round trip.
class TermBatchLookup {
 public:
  virtual ~TermBatchLookup() = default;
  // The ids of `terms`, in input order; none for a term the memory does
  // not hold.
  virtual Result<std::vector<std::optional<std::int64_t>>> lookup_terms(std::span<const std::string> terms) = 0;
};

// The backend as a TermBatchLookup, when it is one.
TermBatchLookup* term_batch_lookup(Db& db);

// A backend that looks many text-search tokens up in one statement: a batch
// write into a large memory asks for the tokens its handle has not cached
// together, instead of reading the whole vocabulary, which grows with the
// memory, or paying a statement each.
class TokenBatchLookup {
 public:
  virtual ~TokenBatchLookup() = default;
  // The vocabulary ids of `tokens`, in input order; none for a token the
  // memory does not hold.
  virtual Result<std::vector<std::optional<std::int64_t>>> lookup_tokens(std::span<const std::string> tokens) = 0;
};

// The backend as a TokenBatchLookup, when it is one.
TokenBatchLookup* token_batch_lookup(Db& db);

// What `Kelno::term_lookup` gives each term, in input order, with the ids
// found cached as it caches them.
Result<std::vector<std::optional<std::int64_t>>> term_lookups(Kelno& store, std::span<const std::string> terms);

// What `Kelno::term_id` called on each of `terms` in turn does (the same
// ids, new ones handed out in the same order, the same error at the same
// term), on a backend that leaves ids to the handle, with the terms the
// cache lacks looked up together first where the backend can.
Result<void> term_ids_in_turn(Kelno& store, std::span<const std::string_view> terms);

}  // namespace kelno::store
