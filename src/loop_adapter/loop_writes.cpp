// The loop's writes: its record facts, proposal blobs, and the retraction
// of what an apply created.
#include "core/json/json_writer.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "store/blob/blob_store.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/history.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::loop_adapter {

namespace {

core::Fact record_fact(const GrainSpec& spec) {
  core::Fact fact = loop_fact(spec, core::write_sorted(spec.fields));
  fact.common().confidence = 1.0;
  fact.common().created_at = spec_created_ms(spec.fields);
  return fact;
}

}  // namespace

LoopResult<std::string> BorrowedSubstrate::put_grain(const GrainSpec& spec) const {
  const core::Fact fact = record_fact(spec);
  // The loop's records are written whatever the bound principal may write:
  // they are the loop's bookkeeping, not the caller's data.
  auto added = facade_.with_store([&](store::Kelno& s) {
    const store::EngineWrite engine;
    return store::add(s, fact);
  });
  if (!added) return std::unexpected(we(added.error()));
  return added->to_hex();
}

// One write for all of them: a pass storing thousands of findings would
// otherwise pay one durable commit per record.
LoopResult<std::vector<std::string>> BorrowedSubstrate::put_grains(std::span<const GrainSpec> specs) const {
  std::vector<core::Fact> facts;
  facts.reserve(specs.size());
  for (const GrainSpec& spec : specs) facts.push_back(record_fact(spec));
  std::vector<const core::AddableDyn*> batch;
  batch.reserve(facts.size());
  for (const core::Fact& fact : facts) batch.push_back(&fact);
  auto added = facade_.with_store([&](store::Kelno& s) {
    const store::EngineWrite engine;
    return store::add_batch_inner(s, batch);
  });
  if (!added) return std::unexpected(we(added.error()));
  std::vector<std::string> out;
  out.reserve(added->size());
  for (const core::Hash& hash : *added) out.push_back(hash.to_hex());
  return out;
}

LoopResult<std::string> BorrowedSubstrate::put_blob_op(std::span<const std::uint8_t> bytes) const {
  if (auto ok = facade_.authz().check(core::Verb::Write, kLoopNamespace); !ok) return std::unexpected(we(ok.error()));
  if (bytes.size() > kBlobCap) {
    return std::unexpected(
        werr("blob is " + std::to_string(bytes.size()) + " bytes (loop cap " + std::to_string(kBlobCap) + ")"));
  }
  auto uri = facade_.with_store([&](store::Kelno& s) { return store::put_blob(s, bytes); });
  if (!uri) return std::unexpected(we(uri.error()));
  return std::move(*uri);
}

// A created grain that replaced a predecessor is not forgotten, which would
// leave its entity without a value: while it is current it is superseded
// by the predecessor's fields; once superseded since, the later version
// stands. Any other grain is deleted under the caller's rights, holds and
// tier-2 record, with `note`.
LoopResult<void> BorrowedSubstrate::retract_op(std::string_view address, std::string_view note) const {
  auto hash = core::Hash::from_hex(address);
  if (!hash) return std::unexpected(we(hash.error()));

  struct Lineage {
    std::optional<core::DeserializedGrain> predecessor;
    bool superseded_since = false;
  };
  auto lineage = facade_.with_store([&](store::Kelno& s) -> core::Result<Lineage> {
    Lineage out;
    auto grain = store::get_stored(s, *hash);
    if (!grain) {
      // Nothing stored under it: the delete below reports that.
      if (grain.error().kind() == core::ErrorKind::NotFound) return out;
      return std::unexpected(grain.error());
    }
    auto parent_hex = grain->get_str("derived_from");
    if (!parent_hex) return out;
    auto parent = core::Hash::from_hex(*parent_hex);
    if (!parent) return out;
    const core::Hash pair[] = {*parent, *hash};
    auto successors = store::supersession_map(s, pair);
    if (!successors) return std::unexpected(successors.error());
    auto it = successors->find(*parent);
    if (it == successors->end() || it->second != *hash) return out;
    auto stored = store::get_stored(s, *parent);
    if (!stored) return std::unexpected(stored.error());
    out.predecessor = std::move(*stored);
    out.superseded_since = successors->contains(*hash);
    return out;
  });
  if (!lineage) return std::unexpected(we(lineage.error()));

  if (lineage->predecessor) {
    if (lineage->superseded_since) return {};
    core::Json fields = fields_object(*lineage->predecessor);
    for (const char* store_only : {"type", "derived_from", "created_at"}) fields.erase(store_only);
    auto restored = facade_.cal_supersede(*hash, core::as_str(lineage->predecessor->grain_type), fields);
    if (!restored) return std::unexpected(we(restored.error()));
    return {};
  }
  auto deleted = facade_.cal_delete(*hash, note);
  if (!deleted) return std::unexpected(we(deleted.error()));
  return {};
}

}  // namespace kelno::loop_adapter
