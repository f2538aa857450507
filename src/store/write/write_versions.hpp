#pragma once
// Several grains written in one transaction, each either added or
// superseding the version it follows: a record kept in several grains (one
// of them the head that names the others) changes all of them or none.
// Each superseded version is checked and flipped as `supersede` does; the
// op 2 entries follow the new grains' op 1 entries, in input order.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/grain/grain.hpp"
#include "core/hash.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

struct NextVersion {
  std::optional<core::Hash> old;  // none: the grain is added
  core::Grain* grain = nullptr;   // its derived_from is set to `old`
};

// One address per input, in input order. MEM-E001 for an unknown old
// version, MEM-E002 for one already superseded (the first such input is
// named); nothing is written then. The read-only refusal names "supersede
// a grain" when any input supersedes, else "add a grain".
Result<std::vector<core::Hash>> write_versions(Kelno& store, std::span<const NextVersion> versions);

// Meta rows a write changes in its own transaction, so that the grains and
// the rows that stand for them are stored together or not at all: a claim
// of a key (a run id, say), inserted before the grains, and rows given back
// after them (a run's lease, deleted only while it still holds the text
// last written), and a row moved on from the text last read (a trigger's
// state released with the journal entry of its firing).
struct MetaRow {
  std::string key;
  std::string value;
};
struct MetaSwap {
  std::string key;
  std::string expected;
  std::string value;
};
struct MetaChanges {
  std::optional<MetaRow> claim;
  std::vector<MetaRow> released;
  std::optional<MetaSwap> swapped = std::nullopt;
};
// Asked inside the write's transaction, once every other writer of a run's
// records waits for it to end (the counter locks where several processes
// write; the handle's lock for a memory file): whether the write may still
// be made.
using StillHolds = std::function<Result<bool>()>;

// The same with `meta` in the transaction: none, and nothing written, when
// a row of the claim's key is there already, when the swapped row no
// longer holds the text expected, or when `still` (when given) answers no.
Result<std::optional<std::vector<core::Hash>>> write_versions_with(Kelno& store,
                                                                  std::span<const NextVersion> versions,
                                                                  const MetaChanges& meta,
                                                                  const StillHolds& still = {});

}  // namespace kelno::store
