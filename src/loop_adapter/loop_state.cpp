// The loop-state fact: ("kelno-loop", "__loop_state__", "state"), its object
// the state as compact JSON with sorted keys. The first write adds it; each
// later one supersedes the current version with the store's own supersede,
// so the state's history is that triple's supersession chain.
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

namespace kelno::loop_adapter {
namespace {

constexpr std::string_view kStateSubject = "__loop_state__";
constexpr std::string_view kStateRelation = "state";

// The stored record, not the egress view: the state is the loop's own and
// must come back exactly as written.
core::Result<std::optional<core::DeserializedGrain>> current_state(store::Kelno& s) {
  return store::latest_stored(s, kLoopNamespace, kStateSubject, kStateRelation);
}

}  // namespace

LoopResult<core::Json> BorrowedSubstrate::load_state() const {
  auto current = facade_.with_store([](store::Kelno& s) { return current_state(s); });
  if (!current) return std::unexpected(we(current.error()));
  if (!*current) {
    loaded_state_.emplace(std::nullopt);
    return core::Json();
  }
  loaded_state_.emplace((*current)->hash);
  auto object = (*current)->get_str("object");
  if (!object) return core::Json();
  auto parsed = core::parse_json(*object);
  if (!parsed) return std::unexpected(werr("decode loop state: " + parsed.error().to_string()));
  return std::move(*parsed);
}

LoopResult<void> BorrowedSubstrate::store_state(const core::Json& state) const {
  core::Fact fact(std::string(kStateSubject), std::string(kStateRelation), core::write_sorted(state));
  fact.common().namespace_ = std::string(kLoopNamespace);
  const std::optional<std::optional<core::Hash>> expected = loaded_state_;

  auto written = facade_.with_store([&](store::Kelno& s) -> core::Result<core::Hash> {
    auto current = current_state(s);
    if (!current) return std::unexpected(current.error());
    std::optional<core::Hash> head;
    if (*current) head = (*current)->hash;
    // Without an earlier load the current version is the one to follow.
    const std::optional<core::Hash> base = expected ? *expected : head;
    if (base != head) {
      return std::unexpected(core::KelnoError::already_superseded(base ? *base : *head));
    }
    if (!base) return store::add(s, fact);
    return store::supersede(s, *base, fact);
  });
  if (!written) return std::unexpected(we(written.error()));
  loaded_state_.emplace(*written);
  return {};
}

}  // namespace kelno::loop_adapter
