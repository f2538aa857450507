/*
 * Converts between a Proposal variant and the flat members that store it, where the "proposal"
 * member names the kind and the others carry its content. Reading first separates the tag from the
 * remaining entries, then hands those to the field table of the chosen kind; writing puts the tag
 * and the matching members back. Both directions rest on one shared order: the tag table, the
 * cases of the switch and the alternatives of the variant must line up.
 */
#include "loop/records/proposal.hpp"

#include <array>
#include <vector>

#include "core/json/json_extract.hpp"

namespace kelno::loop {
namespace {

// Accepts the kind by name or by its unsigned index, and returns the index into kProposalTags in
// both cases. The bound in the index message is fixed text, so it must change along with the
// table.
JsonResult<std::size_t> read_tag(const BufferedJson& value) {
  if (const auto* name = value.if_string()) {
    for (std::size_t i = 0; i < kProposalTags.size(); ++i)
      if (kProposalTags[i] == *name) return i;
    return std::unexpected(core::unknown_variant(*name, kProposalTags));
  }
  if (const auto* index = value.if_unsigned()) {
    if (*index < kProposalTags.size()) return static_cast<std::size_t>(*index);
    return std::unexpected(core::invalid_value(core::describe_json(value), "variant index 0 <= i < 3"));
  }
  return std::unexpected(core::invalid_type(core::describe_json(value), "variant identifier"));
}

// The remaining entries as one object, for the variant's record reader.
template <class T, std::size_t N>
JsonResult<T> read_variant_fields(const std::vector<const BufferedJson::Member*>& rest,
                                  const std::array<rec::Field<T>, N>& fields) {
  // Every field in the table is required, as just its name and reader are used here. An entry that
  // matches no field is passed over, not refused. Read errors and repeats surface in entry order,
  // missing fields afterwards in table order: "format" and "diff" alone report "base_digest".
  T out{};
  std::array<bool, N> seen{};
  for (const auto* entry : rest) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].name != entry->first) continue;
      if (seen[i]) return std::unexpected(core::duplicate_field(entry->first));
      seen[i] = true;
      auto r = fields[i].read(entry->second, out);
      if (!r) return std::unexpected(std::move(r).error());
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i]) return std::unexpected(core::missing_field(fields[i].name));
  return out;
}

}  // namespace

JsonResult<Proposal> proposal_from_entries(std::span<const BufferedJson::Member* const> entries) {
  std::optional<std::size_t> tag;
  // The tag may stand after the content members, so these wait here until the kind is known. Only
  // pointers are kept; the entries stay with the caller.
  std::vector<const BufferedJson::Member*> rest;
  rest.reserve(entries.size());
  for (const auto* entry : entries) {
    if (entry->first != "proposal") {
      rest.push_back(entry);
      continue;
    }
    // A second tag is refused even when it repeats the same kind.
    if (tag) return std::unexpected(core::duplicate_field("proposal"));
    auto t = read_tag(entry->second);
    if (!t) return std::unexpected(std::move(t).error());
    tag = *t;
  }
  if (!tag) return std::unexpected(core::missing_field("proposal"));
  switch (*tag) {
    case 0: {
      static constexpr std::array fields = {rec::field<&CalProposal::cal, rec::read_string>("cal")};
      auto r = read_variant_fields(rest, fields);
      if (!r) return std::unexpected(std::move(r).error());
      return Proposal(std::move(*r));
    }
    case 1: {
      static constexpr std::array fields = {
          rec::field<&EditProposal::format, rec::read_string>("format"),
          rec::field<&EditProposal::base_digest, rec::read_string>("base_digest"),
          rec::field<&EditProposal::diff, rec::read_string>("diff"),
      };
      auto r = read_variant_fields(rest, fields);
      if (!r) return std::unexpected(std::move(r).error());
      return Proposal(std::move(*r));
    }
    // Index 2, the one left over, because read_tag returns nothing at or beyond the table's size.
    default: {
      static constexpr std::array fields = {rec::field<&DataProposal::data, read_object>("data")};
      auto r = read_variant_fields(rest, fields);
      if (!r) return std::unexpected(std::move(r).error());
      return Proposal(std::move(*r));
    }
  }
}

// Adds its members beside those already in `fields` and overwrites members of the same name.
void write_proposal(const Proposal& proposal, Json& fields) {
  fields["proposal"] = std::string(kProposalTags[proposal.index()]);
  if (const auto* c = std::get_if<CalProposal>(&proposal)) {
    fields["cal"] = c->cal;
  } else if (const auto* e = std::get_if<EditProposal>(&proposal)) {
    fields["format"] = e->format;
    fields["base_digest"] = e->base_digest;
    fields["diff"] = e->diff;
  } else {
    // Reached for the last alternative. A further kind added to the variant without its own branch
    // would end up here, and std::get would throw.
    fields["data"] = std::get<DataProposal>(proposal).data;
  }
}

}  // namespace kelno::loop
