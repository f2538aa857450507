#pragma once
// The store's halves of remembering: capture stores raw content (a
// transcript turn) as an event, and attach_facts stores the facts distilled
// from it as derived facts that point back at the event. The event is
// stored first so that a failed extraction never loses the raw text.
//
// A remember is one call to its host, and a crash or a failure part-way
// must leave what a retry of that call finishes. Facts known before the
// event is stored go with it in one transaction (remember_known). Facts a
// model draws from the stored event come later: the event is stamped with
// the time kept in a marker row of its call (capture_pending), and its
// facts with the same time, so a retry of the same call finds the same
// time again, writes the same records, and the ones already stored are
// skipped by the duplicate rule; the last write removes the marker.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// One extracted fact before it is stored; confidence in [0, 1].
struct FactDraft {
  std::string subject;
  std::string relation;
  std::string object;
  double confidence = 0.8;

  // A JSON array of {subject, relation, object, confidence}: the three texts
  // trimmed and required, a confidence that is not a number read as 0.8,
  // every confidence clamped to [0, 1].
  static core::Result<std::vector<FactDraft>> from_json_array(std::string_view text);
};

// Where a captured event sits; each part optional.
struct CaptureOptions {
  std::optional<std::string> observer;
  std::optional<std::string> session_id;
  std::optional<std::string> role;  // a role spelling other than the four exact ones is dropped
  std::optional<std::string> run_id;
};

struct AttachOptions {
  std::optional<std::string> verification_status;
  std::optional<std::string> extractor_model;
  // The facts' creation time; the clock's now when absent.
  std::optional<std::int64_t> created_at;
};

struct Remembered {
  core::Hash event;
  std::vector<core::Hash> facts;
};

// The event of a remember whose facts come later, and the marker of its
// unfinished call.
struct PendingRemember {
  core::Hash event;
  std::int64_t created_at = 0;
  std::string marker;
};

// Facts a model drew from an event, with those no write may store left
// out: one of the run machinery's records (a run's cancel marker), or any
// fact in one of the engine's namespaces (a grant, an audit record): a
// model's answer never becomes a record the engine believes. Drafts are
// judged as the model gave them, before any ingress step, so a
// pseudonymizing policy cannot turn a marker into a plain fact. Each left
// out gives one warning naming it and why; the rest keep their order.
struct ScreenedDrafts {
  std::vector<FactDraft> kept;
  std::vector<std::string> warnings;
};
core::Result<ScreenedDrafts> screen_extracted(std::string_view ns, std::vector<FactDraft> drafts);

// Stores `content` (after the namespace's ingress step) as an event.
core::Result<core::Hash> capture(Kelno& store, std::string_view ns, std::string_view content,
                                 const CaptureOptions& options);

// Stores each draft as a fact with source_type "derived" and derived_from
// the event's address, one transaction per fact, in draft order. A failure
// ends the loop; the facts stored before it stay. The event need not be
// stored.
core::Result<std::vector<core::Hash>> attach_facts(Kelno& store, std::string_view ns, const core::Hash& event,
                                                   const std::vector<FactDraft>& drafts,
                                                   const AttachOptions& options);

// The event and the facts of `drafts` in one transaction: a failure or a
// crash stores none of them.
core::Result<Remembered> remember_known(Kelno& store, std::string_view ns, std::string_view content,
                                        const CaptureOptions& capture, const std::vector<FactDraft>& drafts,
                                        const AttachOptions& attach);

// Stores the event as capture does, stamped with the time of this call's
// marker: the marker's when a call with the same event (all but its time)
// was cut short before its facts, else now, written to a new marker first.
core::Result<PendingRemember> capture_pending(Kelno& store, std::string_view ns, std::string_view content,
                                              const CaptureOptions& options);

// attach_facts with the facts stamped with the event's time, then the
// call's marker removed.
core::Result<std::vector<core::Hash>> attach_pending(Kelno& store, std::string_view ns, const PendingRemember& pending,
                                                     const std::vector<FactDraft>& drafts, AttachOptions options);

}  // namespace kelno::store
