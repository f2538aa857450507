#pragma once
// The store's halves of remembering: capture stores raw content (a
// transcript turn) as an event, and attach_facts stores the facts distilled
// from it as derived facts that point back at the event. The event is
// stored first so that a failed extraction never loses the raw text.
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
};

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

}  // namespace kelno::store
