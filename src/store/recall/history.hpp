#pragma once
// Reads over the supersession links: the version history of a (namespace,
// subject, relation), the predecessors of one grain, which of a list of
// grains have a successor, and the triples with more than one head (forks).
//
// A new version names the one it replaces in its `supersedes` column and the
// replaced one names its successor in `superseded_by`. These reads follow
// those columns, and believe each link only as far as the records agree
// with it (version_links.hpp): a damaged link is STO-E001 naming its grain.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/recall/readable_ns.hpp"

namespace kelno::store {

class Kelno;

// One version of a triple.
struct HistoryEntry {
  // The "object" field when it is a string, else empty.
  std::string object;
  core::Hash hash;
  std::int64_t created_at = 0;  // 0 when absent
  double confidence = 0.0;      // 0.0 when absent
  std::optional<core::Hash> superseded_by;
  // The version's own namespace: its "namespace" field, else "shared".
  std::string ns;
};

// One triple with more than one head; heads newest first.
struct ForkGroup {
  std::string ns;
  std::string subject;
  std::string relation;
  std::vector<core::Hash> heads;
};

// A history stops once it holds more than this many entries, so a longer (or
// looping) chain yields the newest kMaxHistoryEntries + 1 without an error.
inline constexpr std::size_t kMaxHistoryEntries = 512;
// The predecessor walk fails once it would follow more links than this.
inline constexpr std::size_t kMaxChainLinks = 64;

// Newest first, from the current head back along `supersedes`. A version
// in a namespace `readable` refuses is left out (the walk goes on past it);
// each object text left passes its own version's namespace's egress as free
// text.
core::Result<std::vector<HistoryEntry>> history(Kelno& store, std::string_view ns, std::string_view subject,
                                                std::string_view relation, const ReadableNs& readable);

// The given address, then its predecessors in order. STO-E006 naming the
// given address when a 65th address would be appended.
core::Result<std::vector<core::Hash>> supersession_chain(Kelno& store, const core::Hash& hash);

// address -> successor, for the given addresses that have a successor.
core::Result<std::map<core::Hash, core::Hash>> supersession_map(Kelno& store, std::span<const core::Hash> hashes);

// Every triple of every namespace with more than one head. Subjects pass
// egress as identity values ("person") of their group's namespace.
core::Result<std::vector<ForkGroup>> open_forks(Kelno& store);

}  // namespace kelno::store
