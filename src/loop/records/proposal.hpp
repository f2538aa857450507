#pragma once
// The body of a recommendation: CAL text to run on apply, an edit of
// something outside the memory (never executed by the loop), or a data
// object. A proposal has no JSON object of its own: its tag "proposal" and
// its variant's keys sit at the top level of the recommendation's fields,
// beside the recommendation's own keys.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "loop/records/values.hpp"

namespace kelno::loop {

struct CalProposal {
  std::string cal;
  friend bool operator==(const CalProposal&, const CalProposal&) = default;
};
struct EditProposal {
  std::string format;
  std::string base_digest;
  std::string diff;
  friend bool operator==(const EditProposal&, const EditProposal&) = default;
};
struct DataProposal {
  Json data = Json::object();
  friend bool operator==(const DataProposal&, const DataProposal&) = default;
};

// Alternatives in tag order: the position is also accepted in place of the tag.
using Proposal = std::variant<CalProposal, EditProposal, DataProposal>;

inline constexpr std::array<std::string_view, 3> kProposalTags = {"cal", "edit", "data"};

// Reads the proposal from the members a recommendation did not know, in
// order of encounter; members the chosen variant does not use are ignored.
JsonResult<Proposal> proposal_from_entries(std::span<const BufferedJson::Member* const> entries);

// Adds the tag and the variant's keys to a fields object.
void write_proposal(const Proposal& proposal, Json& fields);

}  // namespace kelno::loop
