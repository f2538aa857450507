// One firing of a claimed trigger. By kind:
//   interval, schedule, once  one tick item {"at_ms": now} (the claim's
//                             firing instant, when it carries one on)
//   webhook, manual           nothing (they fire by delivery)
//   polling                   the connector's items (none on the seeding poll)
//   memory                    grains after the op cursor matching the predicate
//   composite                 partial matches whose members satisfy the gate
// Every blob is decoded, budgeted and stored before the first item starts,
// so a contract violation anywhere in a reply starts nothing.
#include <algorithm>

#include "cal/facade/kelno_facade.hpp"
#include "core/text/fill.hpp"
#include "core/authz/verb.hpp"
#include "core/text/b64.hpp"
#include "store/blob/blob_store.hpp"
#include "store/db.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/machinery_record.hpp"
#include "trigger/composite.hpp"
#include "trigger/evaluator.hpp"
#include "trigger/item_intake.hpp"
#include "trigger/predicate.hpp"
#include "trigger/run_id.hpp"

namespace kelno::trigger {
namespace {

using core::fill;
using ItemWithRefs = std::pair<PollItem, std::vector<core::ContentRef>>;

std::string decimal(std::int64_t value) { return std::to_string(value); }

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether a grain came from this trigger's own firings: its firing events and
// observations name one of its chain's addresses, and the runs it started
// carry run ids made from one (the address's first 8 characters, "-", 12 hex
// digits). A memory trigger that matched these would fire again on its own
// output at every pass. Only records the machinery alone stores count: the
// same fields on a host's grain are plain data, and skipping it would let
// any writer hide a grain from the trigger.
bool written_by_own_firings(const core::DeserializedGrain& grain, const std::vector<std::string>& chain) {
  if (!store::machinery_record(grain)) return false;
  auto text_field = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = grain.fields.find(std::string(name));
    if (it == grain.fields.end() || !it->second.is_string()) return std::nullopt;
    return std::string_view(it->second.get_ref<const std::string&>());
  };
  if (auto trigger = text_field("trigger"))
    if (std::find(chain.begin(), chain.end(), *trigger) != chain.end()) return true;
  if (auto run = text_field("run_id"); run && run->size() == 21 && (*run)[8] == '-' && is_lower_hex(run->substr(9))) {
    for (const auto& entry : chain)
      if (run->substr(0, 8) == short_text(entry, 8)) return true;
  }
  return false;
}

}  // namespace

TriggerResult<std::vector<ItemWithRefs>> take_in_blobs(const cal::KelnoFacade& facade, std::string_view address,
                                                       std::vector<PollItem> items, const EvalOptions& options) {
  const std::string prefix = short_text(address, 12);
  std::vector<ItemWithRefs> out;
  out.reserve(items.size());
  std::uint64_t response_total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PollItem& item = items[i];
    std::uint64_t item_total = 0;
    std::vector<core::ContentRef> refs;
    std::vector<std::string> uris;
    for (std::size_t j = 0; j < item.blobs.size(); ++j) {
      const PollBlob& blob = item.blobs[j];
      const std::string name = blob.filename.value_or("unnamed");
      auto bytes = core::b64_decode(blob.b64);
      if (!bytes)
        return std::unexpected(blob_contract(
            prefix, "item " + std::to_string(i) + " blob " + std::to_string(j) + " (" + name + ") is not valid base64"));
      item_total += bytes->size();
      if (item_total > options.per_item_blob_budget)
        return std::unexpected(blob_contract(prefix, "item " + std::to_string(i) + " blobs exceed the per-item budget (" +
                                                         std::to_string(options.per_item_blob_budget) +
                                                         " bytes decoded)"));
      if (response_total + bytes->size() > options.per_response_blob_budget)
        return std::unexpected(blob_contract(prefix, "response blobs exceed the per-response budget (" +
                                                         std::to_string(options.per_response_blob_budget) +
                                                         " bytes decoded)"));
      response_total += bytes->size();
      const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      auto uri = facade.with_store([&](store::Kelno& s) { return store::put_blob(s, span); });
      if (!uri) return std::unexpected(store_error(uri.error()));
      core::ContentRef ref;
      ref.uri = *uri;
      ref.mime_type = blob.mime;
      ref.size_bytes = bytes->size();
      ref.checksum = uri->starts_with("cas://") ? uri->substr(6) : *uri;
      if (blob.filename) ref.metadata = core::Json{{"filename", *blob.filename}};
      refs.push_back(std::move(ref));
      uris.push_back(*uri);
    }
    if (auto error = rewrite_blob_refs(item.payload, uris))
      return std::unexpected(blob_contract(prefix, "item " + std::to_string(i) + ": " + *error));
    item.blobs.clear();
    out.emplace_back(std::move(item), std::move(refs));
  }
  return out;
}

void Evaluator::start_items(std::string_view address, const Chain& chain, const core::Trigger& trigger,
                            std::vector<ItemWithRefs> items, FireOutcome& outcome, bool carries_on) const {
  for (auto& [item, refs] : items) {
    auto key = dedup_value(item, trigger.dedup_key);
    if (!key) {
      ++outcome.unidentifiable;
      continue;
    }
    outcome.payloads.push_back(item.payload);
    const ItemRunIds ids = run_ids_for(chain, trigger.connector, *key);
    const ItemOutcome started = start_run(trigger, ids.run_id, ids.prior, item, address, refs, carries_on);
    switch (started.kind) {
      case ItemOutcomeKind::Started:
        ++outcome.runs_started;
        break;
      case ItemOutcomeKind::Ingested:
        ++outcome.ingested;
        break;
      case ItemOutcomeKind::Duplicate:
        ++outcome.duplicates;
        break;
      case ItemOutcomeKind::Failed:
        outcome.failures.push_back(started.message);
        break;
    }
  }
}

TriggerResult<FireOutcome> Evaluator::collect_and_start(std::string_view address, const Chain& chain,
                                                        const core::Trigger& trigger, const store::TriggerState& state,
                                                        std::int64_t now_ms, const EvalOptions& options,
                                                        bool carries_on) const {
  FireOutcome outcome;
  std::vector<PollItem> items;
  switch (trigger.kind) {
    case core::TriggerKind::Interval:
    case core::TriggerKind::Schedule:
    case core::TriggerKind::Once: {
      // A firing carried on from a claim that lapsed keeps its tick, and so
      // the run id of the run it may have started.
      const std::int64_t at = state.firing_at.value_or(now_ms);
      items.push_back(PollItem{decimal(at), core::Json{{"at_ms", at}}, {}});
      break;
    }
    case core::TriggerKind::Webhook:
    case core::TriggerKind::Manual:
      return outcome;
    case core::TriggerKind::Polling: {
      if (settings_.poller == nullptr)
        return std::unexpected(no_connector(std::string(address), trigger.connector.value_or("")));
      KELNO_TRY(PollResponse reply, settings_.poller->poll(*this, address, trigger, state, options.max_items));
      outcome.cursor = reply.cursor;
      outcome.more = reply.more;
      if (!state.cursor) {
        outcome.seeded = true;
        return outcome;
      }
      items = std::move(reply.items);
      // A connector that answers more than it was asked for gets the first
      // max_items taken, in its order; its cursor stands past every item it
      // sent, so it is held, and the rest come again on a later poll.
      if (items.size() > options.max_items) {
        outcome.failures.push_back(fill("the connector answered {} items where at most {} were asked for — the first {} "
                                        "were taken and the cursor was held",
                                        {std::to_string(items.size()), std::to_string(options.max_items),
                                         std::to_string(options.max_items)}));
        items.resize(options.max_items);
        outcome.cursor.reset();
      }
      break;
    }
    case core::TriggerKind::Memory: {
      if (!trigger.predicate)
        return std::unexpected(TriggerError::malformed("memory trigger " + std::string(address) + " has no predicate"));
      KELNO_TRY(const cal::Condition condition, predicate::from_value(*trigger.predicate));
      if (!state.op_cursor) {
        outcome.seeded = true;
        auto top = facade_->with_store([&](store::Kelno& s) -> core::Result<std::int64_t> {
          KELNO_TRY(auto rows, s.db().query("SELECT COALESCE(MAX(op_seq), 0) FROM oplog", {}));
          if (rows.empty() || rows.front().values.empty()) return 0;
          const auto* value = std::get_if<std::int64_t>(&rows.front().values.front());
          return value != nullptr ? *value : 0;
        });
        if (!top) return std::unexpected(store_error(top.error()));
        outcome.op_cursor = *top;
        break;
      }
      // Only changes in namespaces the bound principal may read: a trigger
      // must not learn of grains its declarer could not see.
      const core::AuthzSet rights = facade_->rights();
      const store::NamespaceFilter readable = [&rights](std::string_view ns) {
        return rights.unrestricted || (!ns.empty() && rights.allows(core::Verb::Read, ns));
      };
      const std::int64_t cursor = *state.op_cursor;
      auto records = facade_->with_store(
          [&](store::Kelno& s) { return store::changes_since_readable(s, cursor, readable, options.max_items); });
      if (!records) return std::unexpected(store_error(records.error()));
      std::int64_t last = cursor;
      for (const auto& record : *records) {
        last = std::max(last, record.op_seq);
        if (record.op == 3) continue;
        auto grain = facade_->with_store([&](store::Kelno& s) { return store::get_stored(s, record.hash); });
        if (!grain || written_by_own_firings(*grain, chain) || !predicate::grain_matches(*grain, condition)) continue;
        const std::string hex = record.hash.to_hex();
        items.push_back(PollItem{
            hex,
            core::Json{{"grain_type", std::string(core::as_str(grain->grain_type))}, {"hash", hex}, {"op_seq", record.op_seq}},
            {}});
      }
      outcome.op_cursor = last;
      break;
    }
    case core::TriggerKind::Composite: {
      KELNO_TRY(auto fired, composite_items(address, chain, trigger, now_ms));
      outcome.correlations = fired;
      for (const auto& key : fired) items.push_back(PollItem{key, core::Json{{"correlation", key}}, {}});
      break;
    }
  }
  KELNO_TRY(auto taken, take_in_blobs(*facade_, address, std::move(items), options));
  outcome.items = taken.size();
  start_items(address, chain, trigger, std::move(taken), outcome, carries_on);
  return outcome;
}

}  // namespace kelno::trigger
