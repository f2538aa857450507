#pragma once
// The evidence bundle a discover request carries, and the small text tools
// that turn grains into the lines a model reads and turn what a model writes
// back into grain addresses. Model text is never trusted: every line of it
// that may reach the memory goes through `sanitize_line` first.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "llm/protocol/request.hpp"
#include "loop/records/grain_record.hpp"
#include "loop/records/policy.hpp"

namespace kelno::loop {

using llm::protocol::EvidenceItem;

// At most this many items, each text at most kEvidenceTextChars characters.
inline constexpr std::size_t kEvidenceCap = 64;
inline constexpr std::size_t kEvidenceTextChars = 400;

struct EvidenceBundle {
  std::vector<EvidenceItem> items;  // ids e1, e2, … in order, no gaps
  std::set<std::string> seen;       // the hashes of `items`
  // Hash of each bundled grain to its namespace; proposal resolution votes
  // with it.
  std::map<std::string, std::string> evidence_namespaces;

  std::size_t size() const { return items.size(); }
  // The items of these hashes, in the order given; unknown hashes skipped.
  std::vector<EvidenceItem> items_of(const std::vector<std::string>& hashes) const;
  // Bundle id to hash.
  std::map<std::string, std::string> id_map() const;
};

// Appends the grain as the next item unless the bundle is full or already
// holds it. Returns whether an item was added.
bool push_evidence(EvidenceBundle& bundle, const GrainRecord& grain, EvidenceAttribution attribution);

// The bundle hash a citation names: a full hash, a bundle id, or an
// unambiguous hex prefix of at least 12 characters (any letter case).
std::optional<std::string> resolve_citation(std::string_view citation, const std::set<std::string>& seen,
                                            const std::map<std::string, std::string>& id_map);

// What grounding and verification judge: the summary cut to 200 characters,
// then the resolved proposal's one-line change when the draft has one.
std::string claim_text(std::string_view summary, std::optional<std::string_view> change_text);

// Control characters become blanks, white space is trimmed from both ends,
// and at most `limit` characters are kept.
std::string sanitize_line(std::string_view text, std::size_t limit);

// The first `n` characters (Unicode scalar values) of well-formed text.
std::string_view first_chars(std::string_view text, std::size_t n);
// The number of characters of well-formed text.
std::size_t char_count(std::string_view text);

}  // namespace kelno::loop
