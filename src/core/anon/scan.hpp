#pragma once
// The span scanner: which byte ranges of a text are sensitive under a
// policy. It normalises the text to NFC, runs tier 0, the policy's known
// identities and the installed detector backends, then filters, relabels and
// de-overlaps their findings. It fails closed: a backend the policy asks for
// that is not installed, or a backend span that does not fit the text, fails
// the whole scan; no partial result is ever returned.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/anon/anon_policy.hpp"
#include "core/anon/detection.hpp"
#include "core/result.hpp"

namespace kelno::core::anon {

// An installed detector (the store's command detector is the one
// implementation). Called synchronously on the scanning thread; whatever
// protects it is held by the caller for the whole scan.
class DetectorBackend {
 public:
  virtual ~DetectorBackend() = default;
  // The name a policy's `detectors` list asks for ("ner", "llm"); exact.
  virtual std::string_view kind() const = 0;
  // The backend's own name, used in messages.
  virtual std::string_view id() const = 0;
  // Spans as byte offsets into `text`, which is already in NFC.
  virtual Result<std::vector<Detection>> detect(std::string_view text) = 0;
};

using DetectorBackends = std::vector<std::shared_ptr<DetectorBackend>>;

struct ScanOutcome {
  std::string text;                   // the NFC form of the input
  std::vector<Detection> detections;  // sorted by start, non-overlapping, none allowed
};

// The NFC form of `text` (ill-formed UTF-8 is refused with VAL-E001).
Result<std::string> nfc(std::string_view text);

Result<ScanOutcome> scan_with(std::string_view text, const AnonPolicy& policy,
                              const std::vector<std::string>& known_identities, const DetectorBackends& backends);

// Picks non-overlapping spans, strictest action first, then longest, then
// validated category, then earliest, then smallest category; the result is
// sorted by start. Exposed for tests.
std::vector<Detection> resolve_overlaps(std::vector<Detection> detections, const AnonPolicy& policy);

// `{"text":…,"detections":[…]}`.
std::string scan_outcome_to_json(const ScanOutcome& outcome);

}  // namespace kelno::core::anon
