// The loop-state fact: ("kelno-loop", "__loop_state__", "state"), its object
// the state as compact JSON with sorted keys. The first write adds it; each
// later one supersedes the current version with the store's own supersede,
// so the state's history is that triple's supersession chain. The entries
// kept per recommendation live in part facts beside it (state_parts.hpp),
// each with a supersession chain of its own; a write that changes parts
// supersedes them and the state fact in one transaction.
//
// A write supersedes only the version this substrate's load_state read (or
// adds only when that read found none): a state someone else wrote in
// between is refused with MEM-E002, never overwritten.
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "store/write/write_versions.hpp"

namespace kelno::loop_adapter {
namespace {

constexpr std::string_view kStateSubject = "__loop_state__";
constexpr std::string_view kStateRelation = "state";

// The stored record, not the egress view: the state is the loop's own and
// must come back exactly as written.
core::Result<std::optional<core::DeserializedGrain>> current_state(store::Kelno& s) {
  return store::latest_stored(s, kLoopNamespace, kStateSubject, kStateRelation);
}

core::Result<std::optional<core::DeserializedGrain>> current_part(store::Kelno& s, PartId id) {
  return store::latest_stored(s, kLoopNamespace, part_subject(id), kPartRelation);
}

LoopResult<core::Json> decode_object(const core::DeserializedGrain& grain) {
  auto object = grain.get_str("object");
  if (!object) return core::Json();
  auto parsed = core::parse_json(*object);
  if (!parsed) return std::unexpected(werr("decode loop state: " + parsed.error().to_string()));
  return std::move(*parsed);
}

core::Fact loop_state_fact(std::string subject, std::string_view relation, const core::Json& value) {
  core::Fact fact(std::move(subject), std::string(relation), core::write_sorted(value));
  fact.common().namespace_ = std::string(kLoopNamespace);
  return fact;
}

}  // namespace

LoopResult<core::Json> BorrowedSubstrate::load_state() const { return load_state_parts(std::nullopt); }

LoopResult<core::Json> BorrowedSubstrate::load_state_for(std::string_view key) const {
  return load_state_parts(part_of(key));
}

LoopResult<core::Json> BorrowedSubstrate::load_state_parts(std::optional<PartId> only) const {
  loaded_parts_.clear();
  loaded_part_set_.reset();
  auto current = facade_.with_store([](store::Kelno& s) { return current_state(s); });
  if (!current) return std::unexpected(we(current.error()));
  if (!*current) {
    loaded_state_.emplace(std::nullopt);
    return core::Json();
  }
  loaded_state_.emplace((*current)->hash);
  KELNO_TRY(core::Json state, decode_object(**current));
  auto parts = read_part_set(state);
  if (!parts) return state;
  state.erase(std::string(kPartsKey));
  loaded_part_set_ = *parts;
  for (PartId id : *parts) {
    if (only && id != *only) continue;
    auto part = facade_.with_store([&](store::Kelno& s) { return current_part(s, id); });
    if (!part) return std::unexpected(we(part.error()));
    if (!*part) return std::unexpected(werr("decode loop state: part " + part_subject(id) + " is missing"));
    KELNO_TRY(core::Json object, decode_object(**part));
    merge_part(state, object);
    loaded_parts_.insert_or_assign(id, LoadedPart{(*part)->hash, std::move(object)});
  }
  return state;
}

LoopResult<void> BorrowedSubstrate::store_state(const core::Json& state) const {
  SplitState split = split_state(state);
  const std::optional<std::optional<core::Hash>> expected = loaded_state_;

  struct PartWrite {
    PartId id;
    std::optional<core::Hash> old;
    core::Json object;
  };
  struct Written {
    std::optional<core::Hash> state;
    std::set<PartId> parts;
    std::vector<PartWrite> writes;
    std::vector<core::Hash> addresses;
  };

  auto outcome = facade_.with_store([&](store::Kelno& s) -> LoopResult<Written> {
    auto current = current_state(s);
    if (!current) return std::unexpected(we(current.error()));
    std::optional<core::Hash> head;
    if (*current) head = (*current)->hash;
    // Without an earlier load the current version is the one to follow.
    const std::optional<core::Hash> base = expected ? *expected : head;
    if (base != head) {
      return std::unexpected(we(core::KelnoError::already_superseded(base ? *base : *head)));
    }
    Written out;
    if (expected && loaded_part_set_) {
      out.parts = *loaded_part_set_;
    } else if (*current) {
      // A state that does not decode is written over, as it always was.
      if (auto parsed = decode_object(**current)) out.parts = read_part_set(*parsed).value_or(std::set<PartId>{});
    }
    // Each part this state has entries in: what it holds now (the version
    // read, or the stored one when it was not read) with these entries
    // over it, written when that changes anything.
    for (auto& [id, entries] : split.parts) {
      PartWrite write{id, std::nullopt, core::Json::object()};
      if (auto loaded = loaded_parts_.find(id); loaded != loaded_parts_.end()) {
        write.old = loaded->second.hash;
        write.object = loaded->second.object;
      } else if (out.parts.contains(id)) {
        auto part = current_part(s, id);
        if (!part) return std::unexpected(we(part.error()));
        if (*part) {
          write.old = (*part)->hash;
          KELNO_TRY(write.object, decode_object(**part));
        }
      }
      core::Json merged = write.object;
      overlay_part(merged, entries);
      if (write.old && merged == write.object) continue;
      write.object = std::move(merged);
      out.parts.insert(id);
      out.writes.push_back(std::move(write));
    }
    core::Json head_value = std::move(split.head);
    if (!out.parts.empty()) head_value[std::string(kPartsKey)] = part_set_text(out.parts);
    core::Fact fact = loop_state_fact(std::string(kStateSubject), kStateRelation, head_value);
    if (out.writes.empty()) {
      auto one = base ? store::supersede(s, *base, fact) : store::add(s, fact);
      if (!one) return std::unexpected(we(one.error()));
      out.state = *one;
      return out;
    }
    std::vector<core::Fact> facts;
    facts.reserve(out.writes.size() + 1);
    facts.push_back(std::move(fact));
    for (const PartWrite& w : out.writes) facts.push_back(loop_state_fact(part_subject(w.id), kPartRelation, w.object));
    std::vector<store::NextVersion> versions;
    versions.reserve(facts.size());
    versions.push_back({base, &facts.front()});
    for (std::size_t i = 0; i < out.writes.size(); ++i) versions.push_back({out.writes[i].old, &facts[i + 1]});
    auto addresses = store::write_versions(s, versions);
    if (!addresses) return std::unexpected(we(addresses.error()));
    out.addresses = std::move(*addresses);
    out.state = out.addresses.front();
    return out;
  });
  if (!outcome) return std::unexpected(we(outcome.error()));
  auto& written = *outcome;
  if (!written) return std::unexpected(std::move(written).error());
  loaded_state_.emplace(written->state);
  loaded_part_set_ = written->parts;
  if (loaded_part_set_->empty()) loaded_part_set_.reset();
  for (std::size_t i = 0; i < written->writes.size(); ++i) {
    auto& w = written->writes[i];
    loaded_parts_.insert_or_assign(w.id, LoadedPart{written->addresses[i + 1], std::move(w.object)});
  }
  return {};
}

}  // namespace kelno::loop_adapter
