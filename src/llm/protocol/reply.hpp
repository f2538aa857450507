#pragma once
// Reading the replies of the loop's model protocol. A reply is read whole
// after trimming Unicode white space from both ends: exactly one JSON value,
// nothing after it. It is an object whose one list member (recommendations,
// results, results, notes) may appear once and whose other members are
// skipped, or an array whose one element is that list. Each element is an
// object (or positional array) whose members all have defaults; a repeated
// member or a value of the wrong type anywhere (an id of -1, 2.0 or "2", a
// reason of null) makes the whole reply unreadable.
//
// The four readers never fail: an unreadable reply is an empty list, which
// to the engine means the model proposed, supported, kept or annotated
// nothing. Results are kept in reply order and not matched to the request.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_error.hpp"
#include "llm/protocol/draft.hpp"

namespace kelno::llm::protocol {

// One grounding verdict: id, supported, reason.
struct GroundResult {
  std::uint64_t id = 0;
  bool supported = false;
  std::string reason;
  friend bool operator==(const GroundResult&, const GroundResult&) = default;
};

// One verification verdict: id, keep, confidence (not range-checked), reason.
struct VerifyResult {
  std::uint64_t id = 0;
  bool keep = false;
  double confidence = 0.0;
  std::string reason;
  friend bool operator==(const VerifyResult&, const VerifyResult&) = default;
};

// One guidance note: target, guidance.
struct EnrichNote {
  std::string target;
  std::string guidance;
  friend bool operator==(const EnrichNote&, const EnrichNote&) = default;
};

std::vector<LlmDraft> parse_discover(std::string_view reply);
std::vector<GroundResult> parse_ground(std::string_view reply);
std::vector<VerifyResult> parse_verify(std::string_view reply);
std::vector<EnrichNote> parse_enrich(std::string_view reply);

// The model name of a probe reply: an object whose optional string member
// "model" appears at most once (or an array holding the name), empty when
// missing. A reply that does not read is the reader's error with its line
// and column; a value of another type is described against
// "struct ProbeResponse".
core::JsonResult<std::string> read_probe_reply(std::string_view reply);

}  // namespace kelno::llm::protocol
