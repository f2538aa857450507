/*
 * Builds the State and Fact records of a run's journal, stores them through add_journal_record,
 * and turns stored pause facts back into typed events. Whole and patched checkpoints go through
 * one builder, whether they are written at once or only handed back, so the forms cannot drift
 * apart. Input and pause facts likewise share one builder, and the writers add only what is
 * particular to their relation. Nothing is kept between calls: the caller supplies the time, the
 * author and the preceding checkpoint's hash.
 */
#include "run/journal/run_records.hpp"

#include "core/grain/state.hpp"
#include "run/journal/journal_add.hpp"

namespace kelno::run::journal {

namespace {

// `member` is the context key that `scheduler` is stored under, so `scheduler` holds either a
// whole state or a patch. In the record built here, that key is what tells the two forms apart.
core::State checkpoint_as(std::string_view run_ns, std::string_view run_id, std::string_view member,
                          const core::Json& scheduler, const run_core::DecisionRecord& decisions,
                          std::int64_t created_at, const std::optional<core::Hash>& previous, std::string_view author,
                          const core::Json* head) {
  core::Json context = core::Json::object();
  context[std::string(member)] = scheduler;
  // The decisions are stored in full even in a patched checkpoint; only the scheduler part is ever
  // a patch.
  context["decisions"] = run_core::decision_record_to_json(decisions);
  // A null pointer leaves the key out altogether, whereas a pointer to a JSON null would still
  // write it.
  if (head != nullptr) context[std::string(kCarriedHead)] = *head;
  core::State state(std::move(context));
  state.common().namespace_ = std::string(run_ns);
  state.common().created_at = created_at;
  state.common().author_did = std::string(author);
  // Links the chain by address. Without a previous checkpoint the field is left untouched, which
  // marks the start of a chain.
  if (previous) state.common().derived_from = previous->to_hex();
  auto& extras = state.common().extra_fields;
  extras.insert_or_assign("run_id", core::Json(std::string(run_id)));
  // Taken from the decision record, so callers pass no separate superstep that could disagree with
  // it.
  extras.insert_or_assign("superstep", core::Json(decisions.superstep));
  extras.insert_or_assign("checkpoint", core::Json(true));
  return state;
}

core::Result<core::Hash> write_checkpoint_as(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                             std::string_view member, const core::Json& scheduler,
                                             const run_core::DecisionRecord& decisions, std::int64_t created_at,
                                             const std::optional<core::Hash>& previous, std::string_view author,
                                             const core::Json* head) {
  // An error from the add reaches the caller unchanged.
  return add_journal_record(
      store, checkpoint_as(run_ns, run_id, member, scheduler, decisions, created_at, previous, author, head));
}

}  // namespace

core::Result<core::Hash> write_checkpoint(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                          const core::Json& scheduler, const run_core::DecisionRecord& decisions,
                                          std::int64_t created_at, const std::optional<core::Hash>& previous,
                                          std::string_view author, const core::Json* head) {
  return write_checkpoint_as(store, run_ns, run_id, "scheduler", scheduler, decisions, created_at, previous, author,
                             head);
}

core::State checkpoint_grain(std::string_view run_ns, std::string_view run_id, const core::Json& scheduler,
                             const run_core::DecisionRecord& decisions, std::int64_t created_at,
                             const std::optional<core::Hash>& previous, std::string_view author,
                             const core::Json* head) {
  // Takes the same path as write_checkpoint, so equal arguments build an equal record.
  return checkpoint_as(run_ns, run_id, "scheduler", scheduler, decisions, created_at, previous, author, head);
}

// `previous` is a plain hash here, not an optional: a patch means nothing without the checkpoint
// it changes.
core::State checkpoint_patch_grain(std::string_view run_ns, std::string_view run_id, const core::Json& patch,
                                   const run_core::DecisionRecord& decisions, std::int64_t created_at,
                                   const core::Hash& previous, std::string_view author, const core::Json* head) {
  return checkpoint_as(run_ns, run_id, kSchedulerPatch, patch, decisions, created_at, previous, author, head);
}

core::Result<core::Hash> write_checkpoint_patch(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                                const core::Json& patch, const run_core::DecisionRecord& decisions,
                                                std::int64_t created_at, const core::Hash& previous,
                                                std::string_view author, const core::Json* head) {
  return write_checkpoint_as(store, run_ns, run_id, kSchedulerPatch, patch, decisions, created_at, previous, author,
                             head);
}

// Serves the input message as well as the pause facts; `relation` decides which it is. For run id
// "r7" the subject is "run:r7", while the "run_id" extra stays "r7".
core::Fact pause_fact(std::string_view run_ns, std::string_view run_id, std::string_view relation,
                      std::string_view object, std::int64_t created_at, std::string_view author) {
  core::Fact fact("run:" + std::string(run_id), std::string(relation), std::string(object));
  fact.common().namespace_ = std::string(run_ns);
  fact.common().created_at = created_at;
  fact.common().author_did = std::string(author);
  fact.common().extra_fields.insert_or_assign("run_id", core::Json(std::string(run_id)));
  return fact;
}

core::Result<core::Hash> write_input(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                     std::string_view message, std::int64_t created_at, std::string_view author) {
  return add_journal_record(store, pause_fact(run_ns, run_id, kRunInput, message, created_at, author));
}

core::Result<core::Hash> write_pause_request(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                             std::string_view reason, std::uint64_t pause_ordinal,
                                             std::int64_t created_at, std::string_view author) {
  core::Fact fact = pause_fact(run_ns, run_id, kRunPause, reason, created_at, author);
  // Must be set before the add, as it is part of what makes the fact distinct. Two requests with
  // the same reason, author and time but ordinals 0 and 1 are different facts.
  fact.common().extra_fields.insert_or_assign("pause_ordinal", core::Json(pause_ordinal));
  return add_journal_record(store, fact);
}

core::Result<core::Hash> write_pause_applied(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                             std::string_view request, std::uint64_t superstep,
                                             std::int64_t created_at, std::string_view author) {
  // The object is the request's id, which pause_event hands back as Applied::request to pair the
  // two.
  core::Fact fact = pause_fact(run_ns, run_id, kRunPaused, request, created_at, author);
  fact.common().extra_fields.insert_or_assign("superstep", core::Json(superstep));
  return add_journal_record(store, fact);
}

core::Result<core::Hash> write_pause_released(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                              std::string_view request, std::int64_t created_at,
                                              std::string_view author) {
  return add_journal_record(store, pause_fact(run_ns, run_id, kRunUnpause, request, created_at, author));
}

// The reverse of the pause writers. Text is copied out of the grain, so the event does not depend
// on the grain's lifetime.
std::optional<PauseEvent> pause_event(const core::DeserializedGrain& grain) {
  const std::int64_t at = grain.get_i64("created_at").value_or(0);
  const std::optional<std::string_view> relation = grain.get_str("relation");
  if (!relation) return std::nullopt;
  const std::optional<std::string_view> object = grain.get_str("object");
  // A lambda, so the author is only read for requests and releases; an applied event carries none.
  const auto author = [&] { return std::string(grain.get_str("author_did").value_or("unknown")); };
  // A request does not store its own id: the id is the grain's hash in hex, the same text that
  // later facts name as their object. A missing reason is acceptable and reads as empty.
  if (*relation == kRunPause)
    return PauseEvent::Request{PauseRequest{grain.hash.to_hex(), author(), std::string(object.value_or("")), at}};
  if (*relation == kRunPaused) {
    // Without an object there is no telling which request was applied, so the fact is passed over.
    if (!object) return std::nullopt;
    // A missing superstep reads as 0, the same as a real superstep 0.
    return PauseEvent::Applied{std::string(*object), grain.get_u64("superstep").value_or(0), at};
  }
  if (*relation == kRunUnpause) {
    if (!object) return std::nullopt;
    return PauseEvent::Released{std::string(*object), author(), at};
  }
  // Other relations end here, including the run input, although pause_fact builds it too.
  return std::nullopt;
}

}  // namespace kelno::run::journal
