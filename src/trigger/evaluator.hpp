#pragma once
// The trigger evaluator of one namespace of one memory. A plain value built
// by the host for each call; everything that persists lives in the store
// (declarations as Trigger grains, per-host state in "trg:" rows keyed by
// the chain root). Store access goes through the facade's store mutex, one
// store call at a time; no lock is held across a poll, a context query, a
// run start or another lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/grain/observation.hpp"
#include "core/grain/trigger.hpp"
#include "core/result.hpp"
#include "core/json/json_value.hpp"
#include "core/grain/grain_common.hpp"
#include "store/edges/trigger_state.hpp"
#include "trigger/clock.hpp"
#include "trigger/connector_poller.hpp"
#include "trigger/eval_options.hpp"
#include "trigger/eval_report.hpp"
#include "trigger/fire_outcome.hpp"
#include "trigger/poll_item.hpp"
#include "trigger/run_starter.hpp"
#include "trigger/status.hpp"
#include "trigger/trigger_error.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::trigger {

// (address as 64 lowercase hex, trigger), newest first.
using Declaration = std::pair<std::string, core::Trigger>;
// The declaration's address first, each older version after it, the chain
// root (whose "trg:" row holds the state) last. Never empty.
using Chain = std::vector<std::string>;
// Chains resolved during one pass or status call.
using ChainCache = std::unordered_map<std::string, Chain>;

struct ResolvedState {
  store::TriggerState state;
  // The row's exact text: the expected value of the next compare-and-set.
  // None when no row was read (or nothing was moved).
  std::optional<std::string> text;
};

// What became of one item handed to start_run.
enum class ItemOutcomeKind : std::uint8_t { Started, Ingested, Duplicate, Failed };
struct ItemOutcome {
  ItemOutcomeKind kind = ItemOutcomeKind::Failed;
  std::string message;  // Failed only
};


// What the host gives a full evaluator beyond its memory and namespace.
struct EvaluatorSettings {
  std::string actor;
  // Starts the runs of firings; none: items are recorded, nothing starts.
  std::shared_ptr<RunStarter> starter;
  // Polls connectors; none: a due polling trigger fails with TRG-E003.
  std::shared_ptr<const ConnectorPoller> poller;
};

class Evaluator {
 public:
  Evaluator(std::shared_ptr<cal::KelnoFacade> facade, std::shared_ptr<const Clock> clock, std::string ns,
            EvaluatorSettings settings);
  // Actor "user:local"; no starter, no connectors. Serves listing, status
  // and rendering.
  static Evaluator read_only(std::shared_ptr<cal::KelnoFacade> facade, std::shared_ptr<const Clock> clock,
                             std::string ns);

  const cal::KelnoFacade& facade() const { return *facade_; }
  const std::shared_ptr<cal::KelnoFacade>& shared_facade() const { return facade_; }
  const Clock& clock() const { return *clock_; }
  const std::string& ns() const { return ns_; }
  const std::string& actor() const { return settings_.actor; }
  RunStarter* starter() const { return settings_.starter.get(); }
  const ConnectorPoller* poller() const { return settings_.poller.get(); }

  // ---- declarations, chains and state ----
  // Newest first, at most 4096; one unreadable declaration fails the read.
  TriggerResult<std::vector<Declaration>> declarations() const;
  TriggerResult<Chain> resolve_chain(std::string_view address, ChainCache& cache) const;
  // The root's row; else the best row of another chain member (moved to the
  // root's row when `write`); else the default state.
  TriggerResult<ResolvedState> resolve_state(const Chain& chain, bool write) const;
  // The current head of the trigger's workflow when it is not the declared
  // address; none when current or when the address does not parse.
  TriggerResult<std::optional<std::string>> plan_head_if_stale(const core::Trigger& trigger) const;

  // ---- the pass ----
  TriggerResult<EvalReport> run(const EvalOptions& options) const;

  // ---- firing ----
  // One firing of a claimed trigger: gather, take in blobs, dedup, start.
  // `carries_on`: the claim took over one that lapsed unreleased (or a
  // firing whose items failed), whose runs are driven on where they stopped.
  TriggerResult<FireOutcome> collect_and_start(std::string_view address, const Chain& chain,
                                               const core::Trigger& trigger, const store::TriggerState& state,
                                               std::int64_t now_ms, const EvalOptions& options,
                                               bool carries_on = false) const;
  // Starts (or dedups, or ingests) every item in order: the shared tail of
  // a firing and a delivery. Each item travels with its content references
  // (empty for deliveries); the counts and failures land in `outcome`.
  void start_items(std::string_view address, const Chain& chain, const core::Trigger& trigger,
                   std::vector<std::pair<PollItem, std::vector<core::ContentRef>>> items, FireOutcome& outcome,
                   bool carries_on = false) const;
  // One firing observation in "agent:triggers" (stored only when novel).
  TriggerResult<void> journal(std::string_view address, const core::Trigger& trigger, const FireOutcome& record,
                              const std::optional<std::string>& note, std::int64_t now_ms) const;
  // A claim released with its firing's observation in one write, so a crash
  // leaves both or neither (and then the claim lapses and the pass that takes
  // it over journals the firing it carries on). False when the row changed
  // since `claimed_text` was read: neither is written.
  TriggerResult<bool> release_journaled(std::string_view address, const core::Trigger& trigger,
                                        std::string_view root, const std::string& claimed_text,
                                        const store::TriggerState& released, const FireOutcome& record,
                                        std::int64_t now_ms) const;

  // ---- run starts ----
  // `carries_on`: a run already under the item's id is driven on (see
  // RunStarter::carry_on) before the item counts as a duplicate.
  ItemOutcome start_run(const core::Trigger& trigger, std::string_view run_id,
                        const std::vector<std::string>& prior_run_ids, const PollItem& item, std::string_view address,
                        const std::vector<core::ContentRef>& refs, bool carries_on = false) const;

  // ---- composites ----
  // Records a member's firing (the member's chain: any of its addresses
  // matches a composite's member reference) into every composite of the
  // namespace that names it.
  TriggerResult<void> record_for_composites(const Chain& member_chain, const std::vector<core::Json>& payloads,
                                            std::int64_t now_ms, ChainCache& cache) const;

  // The correlation keys of the partial matches a due composite fires.
  TriggerResult<std::vector<std::string>> composite_items(std::string_view address, const Chain& chain,
                                                          const core::Trigger& trigger, std::int64_t now_ms) const;

  // ---- status ----
  TriggerResult<std::vector<TriggerStatus>> status() const;

 private:
  std::shared_ptr<cal::KelnoFacade> facade_;
  std::shared_ptr<const Clock> clock_;
  std::string ns_;
  EvaluatorSettings settings_;
};

// Decodes, budgets and stores every blob of every item (in order) and
// rewrites the payloads' blob references; TRG-E011 (12-character address)
// refuses the whole reply. Shared by firings and their tests.
TriggerResult<std::vector<std::pair<PollItem, std::vector<core::ContentRef>>>> take_in_blobs(
    const cal::KelnoFacade& facade, std::string_view address, std::vector<PollItem> items, const EvalOptions& options);

// The firing event of one item (started, already started or ingested): an
// Event in `ns` carrying the payload, "trigger", "run_id" and "connector",
// written with the write right and the ingress transforms of `ns`.
core::Result<void> add_firing_event(const cal::KelnoFacade& facade, std::string_view ns, const core::Trigger& trigger,
                                    std::string_view address, std::string_view run_id, const PollItem& item,
                                    const std::vector<core::ContentRef>& refs);

// The firing observation `Evaluator::journal` stores.
core::Observation firing_observation(std::string_view address, const core::Trigger& trigger, const FireOutcome& record,
                                     const std::optional<std::string>& note, std::int64_t now_ms);

// The next due instant after a failed firing, n the new failure count:
// 30 s doubling per failure up to 1 h (at least the trigger's interval).
std::int64_t backoff_instant(const core::Trigger& trigger, std::uint32_t failures, std::int64_t now);

// The display name: the context entry "name" when it is text that is not
// blank, trimmed.
std::optional<std::string> trigger_name(const core::Trigger& trigger);

}  // namespace kelno::trigger
