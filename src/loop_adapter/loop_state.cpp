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
#include <functional>
#include <map>
#include <variant>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/head_records.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/engine_write.hpp"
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

core::Fact loop_state_fact(std::string subject, std::string_view relation, std::string text) {
  core::Fact fact(std::move(subject), std::string(relation), std::move(text));
  fact.common().namespace_ = std::string(kLoopNamespace);
  return fact;
}

}  // namespace

LoopResult<core::Json> BorrowedSubstrate::load_state() const { return load_state_parts(std::nullopt); }

LoopResult<core::Json> BorrowedSubstrate::load_state_for(std::span<const std::string_view> keys) const {
  return load_state_parts(keys);
}

LoopResult<core::Json> BorrowedSubstrate::load_state_parts(
    const std::optional<std::span<const std::string_view>>& keys) const {
  loaded_parts_.clear();
  loaded_part_set_.reset();
  loaded_ = Loaded::Whole;
  keyed_maps_seen_ = 0;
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
  if (keys && keys->empty()) {
    loaded_ = Loaded::StateFactOnly;
    for (std::string_view map_name : kKeyedMaps) {
      if (state.contains(map_name)) keyed_maps_seen_ |= keyed_map_bit(map_name);
    }
    return state;
  }
  std::vector<PartId> wanted;
  if (keys) {
    loaded_ = Loaded::Keys;
    PartSet focus;
    for (std::string_view key : *keys) focus.insert(part_of(key));
    for (PartId id : focus.ids()) {
      if (parts->contains(id)) wanted.push_back(id);
    }
  } else {
    wanted = parts->ids();
  }
  KELNO_TRY(auto records, read_parts(wanted));
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!records[i]) return std::unexpected(werr("decode loop state: part " + part_subject(wanted[i]) + " is missing"));
    auto part = keys ? merge_part_for(*records[i], wanted[i], *keys, state) : decode_part(*records[i]);
    if (!part) return std::unexpected(std::move(part).error());
    if (!keys) merge_part(state, std::get<core::Json>(part->content));
    loaded_parts_.insert_or_assign(wanted[i], std::move(*part));
  }
  return state;
}

LoopResult<BorrowedSubstrate::LoadedPart> BorrowedSubstrate::merge_part_for(const store::StoredRecord& record,
                                                                            PartId id,
                                                                            std::span<const std::string_view> keys,
                                                                            core::Json& state) const {
  auto grain = store::decode_stored(std::span<const std::uint8_t>(record.bytes), record.address);
  if (!grain) return std::unexpected(we(grain.error()));
  if (auto object = grain->get_str("object")) {
    if (auto text = PartText::scan(std::string(*object))) {
      std::vector<std::pair<std::string_view, core::Json>> entries;
      bool each_read = true;
      for (std::string_view key : keys) {
        if (part_of(key) != id) continue;
        auto entry = text->entry(key);
        if (!entry) {
          each_read = false;
          break;
        }
        entries.emplace_back(key, std::move(*entry));
      }
      if (each_read) {
        for (auto& [key, entry] : entries) {
          if (!entry.is_object()) continue;
          for (auto& [map_name, value] : entry.items()) state[map_name][std::string(key)] = std::move(value);
        }
        keyed_maps_seen_ |= text->maps();
        return LoadedPart{grain->hash, std::move(*text)};
      }
    }
  }
  // A text the scan does not take is read whole, as every part once was,
  // with whatever error that read gives.
  KELNO_TRY(core::Json object, decode_object(*grain));
  merge_part(state, object);
  return LoadedPart{grain->hash, std::move(object)};
}

KeyedMapSet BorrowedSubstrate::kept_in_parts() const {
  constexpr auto kAll = static_cast<KeyedMapSet>((1u << kKeyedMaps.size()) - 1);
  switch (loaded_) {
    case Loaded::Whole: return 0;
    // A map that another entry of a part read has values in is not empty.
    case Loaded::Keys: return keyed_maps_seen_;
    // The state fact names a keyed map only while no entry has values in it.
    case Loaded::StateFactOnly: return static_cast<KeyedMapSet>(kAll & ~keyed_maps_seen_);
  }
  return 0;
}

LoopResult<BorrowedSubstrate::LoadedPart> BorrowedSubstrate::decode_part(const store::StoredRecord& record) {
  auto grain = store::decode_stored(std::span<const std::uint8_t>(record.bytes), record.address);
  if (!grain) return std::unexpected(we(grain.error()));
  KELNO_TRY(core::Json object, decode_object(*grain));
  return LoadedPart{grain->hash, std::move(object)};
}

LoopResult<std::vector<std::optional<store::StoredRecord>>> BorrowedSubstrate::read_parts(
    std::span<const PartId> ids) const {
  std::vector<std::optional<store::StoredRecord>> out;
  out.reserve(ids.size());
  // A statement a slice, each under its own hold of the store mutex; the
  // records are checked and decoded after it is released.
  for (std::size_t first = 0; first < ids.size(); first += store::kHeadRecordsPerStatement) {
    std::vector<std::string> subjects;
    for (std::size_t i = first; i < std::min(ids.size(), first + store::kHeadRecordsPerStatement); ++i) {
      subjects.push_back(part_subject(ids[i]));
    }
    auto slice = facade_.with_store(
        [&](store::Kelno& s) { return store::head_records(s, kLoopNamespace, subjects, kPartRelation); });
    if (!slice) return std::unexpected(we(slice.error()));
    for (auto& record : *slice) out.push_back(std::move(record));
  }
  return out;
}

namespace {

struct PartWrite {
  PartId id;
  std::optional<core::Hash> old;  // none: the part is new
  std::string text;               // the object written
  // The object itself when it was built whole (none: spliced into the text).
  std::optional<core::Json> object;
};

// What a part holds now: its current version, none when it is not stored.
using PartNow = std::function<LoopResult<const BorrowedSubstrate::LoadedPart*>(PartId)>;

LoopResult<core::Json> parse_part_text(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected(werr("decode loop state: " + parsed.error().to_string()));
  return std::move(*parsed);
}

// Each part the state has entries in, as it is now (`now`, asked only of a
// part in `parts`) with those entries over it, when that changes anything.
// The parts written join `parts`.
LoopResult<std::vector<PartWrite>> part_writes(const std::map<PartId, core::Json>& entries, PartSet& parts,
                                               const PartNow& now) {
  std::vector<PartWrite> out;
  for (const auto& [id, update] : entries) {
    PartWrite write{id, std::nullopt, {}, std::nullopt};
    core::Json base = core::Json::object();
    if (parts.contains(id)) {
      KELNO_TRY(const BorrowedSubstrate::LoadedPart* current, now(id));
      if (current != nullptr) {
        write.old = current->hash;
        if (const auto* text = std::get_if<PartText>(&current->content)) {
          if (auto overlaid = text->overlay(update)) {
            if (!overlaid->changed) continue;
            write.text = std::move(overlaid->text);
            parts.insert(id);
            out.push_back(std::move(write));
            continue;
          }
          KELNO_TRY(base, parse_part_text(text->text()));
        } else {
          base = std::get<core::Json>(current->content);
        }
      }
    }
    core::Json merged = base;
    overlay_part(merged, update);
    if (write.old && merged == base) continue;
    write.text = core::write_sorted(merged);
    write.object = std::move(merged);
    parts.insert(id);
    out.push_back(std::move(write));
  }
  return out;
}

struct Prepared {
  PartSet parts;
  std::vector<PartWrite> writes;
  std::vector<core::Fact> facts;  // the state fact, then one per write
};

// `kept_in_parts`: keyed maps the state fact leaves out though `head` has
// them empty, because parts keep entries of them that the state given to
// the write did not hold.
Prepared prepare(core::Json head, PartSet parts, std::vector<PartWrite> writes, KeyedMapSet kept_in_parts) {
  Prepared out{std::move(parts), std::move(writes), {}};
  if (!out.parts.empty()) {
    for (std::string_view map_name : kKeyedMaps) {
      auto it = head.find(map_name);
      if ((kept_in_parts & keyed_map_bit(map_name)) && it != head.end() && it->is_object() && it->empty()) {
        head.erase(it);
      }
    }
    head[std::string(kPartsKey)] = part_set_text(out.parts);
  }
  out.facts.reserve(out.writes.size() + 1);
  out.facts.push_back(loop_state_fact(std::string(kStateSubject), kStateRelation, core::write_sorted(head)));
  for (const PartWrite& w : out.writes) out.facts.push_back(loop_state_fact(part_subject(w.id), kPartRelation, w.text));
  return out;
}

// Writes the prepared facts as the versions after `base` and the parts'
// current ones; their addresses, the state's first.
LoopResult<std::vector<core::Hash>> write_prepared(store::Kelno& s, const std::optional<core::Hash>& base,
                                                   Prepared& prepared) {
  // The state is the loop's own record, written whatever the caller may
  // write elsewhere.
  const store::EngineWrite engine;
  if (prepared.writes.empty()) {
    auto one = base ? store::supersede(s, *base, prepared.facts.front()) : store::add(s, prepared.facts.front());
    if (!one) return std::unexpected(we(one.error()));
    return std::vector<core::Hash>{*one};
  }
  std::vector<store::NextVersion> versions;
  versions.reserve(prepared.facts.size());
  versions.push_back({base, &prepared.facts.front()});
  for (std::size_t i = 0; i < prepared.writes.size(); ++i) {
    versions.push_back({prepared.writes[i].old, &prepared.facts[i + 1]});
  }
  auto addresses = store::write_versions(s, versions);
  if (!addresses) return std::unexpected(we(addresses.error()));
  return std::move(*addresses);
}

// The state's current version, refused unless it is `base`; none means no
// state may be stored yet.
LoopResult<std::optional<core::DeserializedGrain>> current_at(store::Kelno& s,
                                                              const std::optional<std::optional<core::Hash>>& base) {
  auto current = current_state(s);
  if (!current) return std::unexpected(we(current.error()));
  std::optional<core::Hash> head;
  if (*current) head = (*current)->hash;
  // Without an earlier load the current version is the one to follow.
  const std::optional<core::Hash> expected = base ? *base : head;
  if (expected != head) {
    return std::unexpected(we(core::KelnoError::already_superseded(expected ? *expected : *head)));
  }
  return std::move(*current);
}

}  // namespace

LoopResult<void> BorrowedSubstrate::store_state(const core::Json& state) const {
  SplitState split = split_state(state);
  const std::optional<std::optional<core::Hash>> expected = loaded_state_;

  struct Written {
    Prepared prepared;
    std::vector<core::Hash> addresses;
  };
  LoopResult<Written> written;
  if (expected) {
    // After a load everything the write needs is known before the store is
    // locked: the parts it read, and those it did not read but changes,
    // read now. The lock then covers the check of the version read and the
    // write; a part changed in between fails that check with the state.
    PartSet parts = loaded_part_set_.value_or(PartSet{});
    std::vector<PartId> unread;
    for (const auto& [id, _] : split.parts) {
      if (parts.contains(id) && !loaded_parts_.contains(id)) unread.push_back(id);
    }
    KELNO_TRY(auto records, read_parts(unread));
    std::map<PartId, LoadedPart> extra;
    for (std::size_t i = 0; i < unread.size(); ++i) {
      if (!records[i]) continue;
      KELNO_TRY(auto part, decode_part(*records[i]));
      extra.insert_or_assign(unread[i], std::move(part));
    }
    KELNO_TRY(auto writes, part_writes(split.parts, parts, [&](PartId id) -> LoopResult<const LoadedPart*> {
                if (auto it = loaded_parts_.find(id); it != loaded_parts_.end()) return &it->second;
                if (auto it = extra.find(id); it != extra.end()) return &it->second;
                return nullptr;
              }));
    Written out{prepare(std::move(split.head), std::move(parts), std::move(writes), kept_in_parts()), {}};
    auto stored = facade_.with_store([&](store::Kelno& s) -> LoopResult<std::vector<core::Hash>> {
      KELNO_TRY_VOID(current_at(s, expected));
      return write_prepared(s, *expected, out.prepared);
    });
    if (!stored) return std::unexpected(we(stored.error()));
    if (!*stored) return std::unexpected(std::move(*stored).error());
    out.addresses = std::move(**stored);
    written = std::move(out);
  } else {
    auto outcome = facade_.with_store([&](store::Kelno& s) -> LoopResult<Written> {
      KELNO_TRY(auto current, current_at(s, expected));
      PartSet parts;
      // A state that does not decode is written over, as it always was.
      if (current) {
        if (auto parsed = decode_object(*current)) parts = read_part_set(*parsed).value_or(PartSet{});
      }
      std::map<PartId, LoadedPart> read;
      KELNO_TRY(auto writes, part_writes(split.parts, parts, [&](PartId id) -> LoopResult<const LoadedPart*> {
                  auto part = current_part(s, id);
                  if (!part) return std::unexpected(we(part.error()));
                  if (!*part) return nullptr;
                  KELNO_TRY(core::Json object, decode_object(**part));
                  return &read.insert_or_assign(id, LoadedPart{(*part)->hash, std::move(object)}).first->second;
                }));
      const std::optional<core::Hash> base = current ? std::optional<core::Hash>(current->hash) : std::nullopt;
      Written out{prepare(std::move(split.head), std::move(parts), std::move(writes), 0), {}};
      KELNO_TRY(out.addresses, write_prepared(s, base, out.prepared));
      return out;
    });
    if (!outcome) return std::unexpected(we(outcome.error()));
    written = std::move(*outcome);
  }
  if (!written) return std::unexpected(std::move(written).error());
  loaded_state_.emplace(written->addresses.front());
  loaded_part_set_ = std::move(written->prepared.parts);
  if (loaded_part_set_->empty()) loaded_part_set_.reset();
  auto& writes = written->prepared.writes;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // A spliced part is read again if a later write needs it.
    if (writes[i].object) {
      loaded_parts_.insert_or_assign(writes[i].id, LoadedPart{written->addresses[i + 1], std::move(*writes[i].object)});
    } else {
      loaded_parts_.erase(writes[i].id);
    }
  }
  return {};
}

}  // namespace kelno::loop_adapter
