#pragma once
// The records of a run's journal that an erasure removed, as the erasure's
// own audit trail names them (store/write/run_record_erasure.hpp). Only
// records of the chained audit log count: a grain that merely looks like
// one is not believed. And only those of this run: an erasure record names
// the manifest links of the run whose records it erased, and counts when
// this memory holds one of them (one written before records named links
// counts for the records this memory's op log shows it once held).
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

struct ErasedRecord {
  std::string what;  // "the effect intent of node 'a'", "a steering input", …
  std::string hash;  // its address, 64 hex digits
  std::string verb;  // the erasure's verb
  std::string by;    // who erased it
};

// In erase order. The caller holds the facade's store lock.
core::Result<std::vector<ErasedRecord>> erased_records(store::Kelno& store, std::string_view run_id);

}  // namespace kelno::run::journal
