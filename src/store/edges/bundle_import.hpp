#pragma once
// Applying a bundle: a fast-forward by content address. The whole file is
// read and checked first (framing, every blob against its label, op codes,
// every blob as a record), so a refused bundle leaves the memory untouched.
// Then the records are applied in file order — runs of added grains a
// chunk per transaction, each other record in a transaction of its own — and
// last the replicated meta rows. A second import of the same bundle changes
// nothing; one that failed part-way can be run again to finish it.
//
// With trusted authors installed and a policy other than "off", the
// bundle's attestations are checked first and its grains counted; under
// "require" a bundle bringing any grain without a trusted attestation is
// refused whole, and its records in "agent:authz" are not applied.
//
// Tombstones never erase what this memory protects: a grain whose namespace
// is under a legal hold here, or a chained Tier-2 audit record, stays and
// counts as skipped (a held one also in held_tombstones). A tombstone
// applied here erases as the source's erasure did: the dictionary entries,
// words, blobs and telemetry only the erased grain used go with it.
//
// Nor does a bundle bring back what this memory erased: a grain whose
// address the op log here holds as erased (its last operation a tombstone)
// is not stored and counts as skipped and in erased_here.
//
// The run machinery's records (machinery_record.hpp) come only from a
// memory's own backup or replica: restored as the source wrote them, after
// a check that every run they name comes with its manifest link and that
// the bundle names no run this memory holds as another one. From anywhere
// else (a pack) a bundle carrying one is refused whole.
//
// The chained audit records a bundle brings keep the chain they were
// written in: the import records where each such chain ends here
// (imported_audit_chains.hpp), so the memory verifies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/edges/bundle_authors.hpp"
#include "store/edges/bundle_format.hpp"

namespace kelno::store {

class Kelno;

struct BundleImportReport {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t meta_written = 0;
  std::uint64_t meta_skipped = 0;
  std::uint64_t attested = 0;
  std::uint64_t signed_unknown = 0;
  std::uint64_t unsigned_ = 0;
  std::uint64_t held_tombstones = 0;  // tombstones left in place by a local hold
  std::uint64_t erased_here = 0;      // grains not stored: this memory erased them
  // The meta rows written, by key in ascending order: a host sees a policy
  // or a saved query that the bundle brought.
  std::vector<std::string> meta_changed;
};

// The largest bundle file read. Bundles are read whole; a larger file is
// refused before a byte of it is read.
inline constexpr std::uint64_t kMaxBundleFile = std::uint64_t{4} << 30;

// Reads and checks the whole file without the store: a regular file only
// (opened non-blocking, so a FIFO cannot block), at most kMaxBundleFile
// bytes, then everything parse_bundle checks. A file that cannot be read,
// is too large or cannot be held in memory is STO-E001 naming the path.
// Callers that share the store run this before they take it.
core::Result<Bundle> load_bundle(std::string_view path);

// What a bundle may bring of the run machinery's records.
enum class JournalRecords {
  // A third party's files: a bundle carrying any such record is refused
  // whole (AUT-E001 naming the record, its run and its address).
  Refuse,
  // A memory's own backup, imported by a principal holding admin on every
  // namespace: its records are stored as the source's machinery wrote
  // them. A bundle carrying a record of a run without that run's manifest
  // link, or the manifest link of a run that this memory holds under
  // another link, is refused whole (VAL-E001 naming the run): its records
  // would act on, or mix into, another run of that id.
  Restore,
};

// Everything apply_bundle checks before its first write, and refuses the
// whole bundle for; writes nothing. A dry run of an install holds the
// bundle to exactly these.
core::Result<AuthorCounts> check_bundle(Kelno& store, const Bundle& bundle,
                                        std::optional<std::int64_t> until = std::nullopt,
                                        JournalRecords journal = JournalRecords::Refuse);

// On a read-only handle, the refusal (STO-E004) the import of `bundle`
// would meet at its first write: a grain it would store, a held grain it
// would erase, a declaration absent here. Nothing on a writable handle.
core::Result<void> check_bundle_writable(Kelno& store, const Bundle& bundle);

// Applies a loaded bundle. Travelling declarations that this memory's own
// readers would refuse refuse the whole bundle first (FMT-E001 naming the
// key). With `until`, records whose clock value is greater are skipped and
// only legal-hold meta rows are considered.
core::Result<BundleImportReport> apply_bundle(Kelno& store, Bundle bundle,
                                              std::optional<std::int64_t> until = std::nullopt,
                                              JournalRecords journal = JournalRecords::Refuse);

// load_bundle then apply_bundle.
core::Result<BundleImportReport> import_bundle_until(Kelno& store, std::string_view path,
                                                     std::optional<std::int64_t> until = std::nullopt,
                                                     JournalRecords journal = JournalRecords::Refuse);

}  // namespace kelno::store
