// Declarations, supersession chains and the resolution of a trigger's state
// row, the pieces every operation of the evaluator stands on.
#include "trigger/evaluator.hpp"

#include "cal/facade/kelno_facade.hpp"
#include "core/hash.hpp"
#include "core/text/trim.hpp"
#include "store/edges/trigger_declarations.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/history.hpp"

namespace kelno::trigger {
namespace {

// Adoption keeps the most advanced of the rows other chain members hold: an
// absent value counts below any present one; a full tie keeps the earlier.
bool better_state(const store::TriggerState& a, const store::TriggerState& b) {
  // Each field decides only when those before it are equal: a row last fired at 200 with op_cursor
  // 1 beats one last fired at 100 with op_cursor 9.
  if (a.last_fired_at != b.last_fired_at) return a.last_fired_at > b.last_fired_at;
  if (a.op_cursor != b.op_cursor) return a.op_cursor > b.op_cursor;
  // Two cursor texts are not ranked against each other; only having one counts. False on a full
  // tie makes the caller keep the row it already holds.
  return a.cursor.has_value() && !b.cursor.has_value();
}

bool is_read_only_refusal(const core::KelnoError& error) { return error.kind() == core::ErrorKind::ReadOnly; }

}  // namespace

Evaluator::Evaluator(std::shared_ptr<cal::KelnoFacade> facade, std::shared_ptr<const Clock> clock, std::string ns,
                     EvaluatorSettings settings)
    : facade_(std::move(facade)), clock_(std::move(clock)), ns_(std::move(ns)), settings_(std::move(settings)) {}

Evaluator Evaluator::read_only(std::shared_ptr<cal::KelnoFacade> facade, std::shared_ptr<const Clock> clock,
                               std::string ns) {
  EvaluatorSettings settings;
  settings.actor = "user:local";
  return Evaluator(std::move(facade), std::move(clock), std::move(ns), std::move(settings));
}

TriggerResult<std::vector<Declaration>> Evaluator::declarations() const {
  auto read = facade_->with_store([&](store::Kelno& s) { return store::trigger_declarations(s, ns_); });
  if (read) return std::move(read).value();
  // The store read reports an unreadable declaration itself, as a
  // validation error carrying "declaration {} is unreadable: {}".
  const auto& error = read.error();
  // The kind and the text prefix are tested together, which makes the store's wording part of the
  // contract. With another prefix such a fault would surface as a plain store error instead of a
  // malformed declaration.
  if (error.kind() == core::ErrorKind::Validation && error.payload().starts_with("declaration "))
    return std::unexpected(TriggerError::malformed(error.payload()));
  return std::unexpected(store_error(error));
}

TriggerResult<Chain> Evaluator::resolve_chain(std::string_view address, ChainCache& cache) const {
  // Only successes are cached, so an address that failed to resolve is tried again on the next
  // call.
  if (auto it = cache.find(std::string(address)); it != cache.end()) return it->second;
  auto hash = core::Hash::from_hex(address);
  if (!hash) return std::unexpected(store_error(hash.error()));
  auto hashes = facade_->with_store([&](store::Kelno& s) { return store::supersession_chain(s, *hash); });
  if (!hashes) return std::unexpected(store_error(hashes.error()));
  Chain chain;
  chain.reserve(hashes->size());
  for (const auto& h : *hashes) chain.push_back(h.to_hex());
  // When the store returns no versions, the address stands as its own root. This keeps the chain
  // from being empty, which resolve_state relies on when it calls chain.back().
  if (chain.empty()) chain.emplace_back(address);
  cache[std::string(address)] = chain;
  return chain;
}

TriggerResult<ResolvedState> Evaluator::resolve_state(const Chain& chain, bool write) const {
  const std::string& root = chain.back();
  auto root_row = facade_->with_store([&](store::Kelno& s) { return store::trigger_state(s, root); });
  if (!root_row) return std::unexpected(store_error(root_row.error()));
  // A row at the root wins outright, even if another member holds a more advanced one. Rows are
  // compared only while the root has none.
  if (*root_row) return ResolvedState{std::move((*root_row)->first), std::move((*root_row)->second)};

  std::optional<store::TriggerState> best;
  std::string best_member;
  // The bound leaves out the root, which was just found without a row: for a chain of three it
  // visits indexes 0 and 1, and for a chain of one the loop does not run.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    auto row = facade_->with_store([&](store::Kelno& s) { return store::trigger_state(s, chain[i]); });
    if (!row) return std::unexpected(store_error(row.error()));
    if (*row && (!best || better_state((*row)->first, *best))) {
      best = (*row)->first;
      // Adoption needs to know which member's row is being moved, not just its contents.
      best_member = chain[i];
    }
  }
  if (!best) return ResolvedState{};
  // The text stays none because this row is not the root's, so its text cannot serve as the
  // expected value of a compare-and-set there.
  if (!write) return ResolvedState{*best, std::nullopt};

  // Adoption: move the row to the root, where every later version finds it.
  auto adopted =
      facade_->with_store([&](store::Kelno& s) { return store::adopt_trigger_state(s, root, best_member, *best); });
  if (!adopted) {
    // A read-only store cannot move the row, but the state found is still usable, so the result is
    // the same as with `write` false.
    if (is_read_only_refusal(adopted.error())) return ResolvedState{*best, std::nullopt};
    return std::unexpected(store_error(adopted.error()));
  }
  // Read back instead of reusing *best, since the caller needs the exact text stored at the root.
  // The move and this read are separate store calls, so the row may also have changed in between.
  auto reread = facade_->with_store([&](store::Kelno& s) { return store::trigger_state(s, root); });
  if (!reread) return std::unexpected(store_error(reread.error()));
  if (!*reread)
    return std::unexpected(store_error("adopted trigger state for " + root + " vanished immediately after writing"));
  return ResolvedState{std::move((*reread)->first), std::move((*reread)->second)};
}

TriggerResult<std::optional<std::string>> Evaluator::plan_head_if_stale(const core::Trigger& trigger) const {
  auto hash = core::Hash::from_hex(core::strip_grain_scheme(trigger.workflow));
  if (!hash) return std::optional<std::string>{};
  auto head = facade_->with_store([&](store::Kelno& s) { return store::current_head(s, *hash); });
  if (!head) return std::unexpected(store_error(head.error()));
  // Parsed hashes are compared, not texts, so a workflow written with the grain scheme is not
  // taken for stale because of its spelling.
  if (*head == *hash) return std::optional<std::string>{};
  return std::optional<std::string>{head->to_hex()};
}

std::optional<std::string> trigger_name(const core::Trigger& trigger) {
  const auto& context = trigger.common().context;
  if (!context || !context->is_object()) return std::nullopt;
  auto it = context->find("name");
  // The type test has to precede get_ref, which requires the value to be a string.
  if (it == context->end() || !it->is_string()) return std::nullopt;
  const auto trimmed = core::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` is only a view into the trigger's context, so the name is copied to outlive it.
  return std::string(trimmed);
}

}  // namespace kelno::trigger
