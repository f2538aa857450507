#pragma once
// Storing one grain from a bundle: the write path's insert of a prepared
// grain, with three differences that replication needs. The op-log entry
// keeps the bundle's op code and clock value; the key's other heads stay
// (a grain from elsewhere stands beside the local ones); the key's latest
// entity only moves to a newer grain, so an older version arriving later
// never displaces a newer value.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/db.hpp"
#include "store/write/grain_prep.hpp"

namespace kelno::store {

class Kelno;

// The caller has checked that `hash` is the blob's SHA-256 and that no grain
// has it here. Namespaces a direct write refuses are accepted. A read-only
// handle refuses (STO-E004 "cannot import a bundle — …") before anything.
// One transaction; a failure rolls it back.
core::Result<void> insert_blob(Kelno& store, Bytes blob, const core::Hash& hash, std::int64_t op, std::int64_t hlc);

struct IncomingBlob {
  Bytes blob;
  core::Hash hash;
  std::int64_t op = 1;
  std::int64_t hlc = 0;
  // The blob decoded ahead (decode_for_prep with counts_tokens(store) and
  // no vocabulary), or nothing: it is decoded here then.
  std::optional<core::Result<DecodedGrain>> decoded;
};
// Several grains stored as insert_blob stores each one, in order, with the
// same numbers and rows, in one transaction: each commit is several syncs
// of the file, which would otherwise dominate an import. The caller has
// checked every blob as above and that no two share an address. A failure
// rolls the whole set back. `beside`, when given, runs once on a helper
// while the transaction is written (after it, without a helper); it must
// touch nothing of the handle or of `incoming`.
core::Result<void> insert_blobs(Kelno& store, std::vector<IncomingBlob> incoming,
                                const std::function<void()>* beside = nullptr);

}  // namespace kelno::store
