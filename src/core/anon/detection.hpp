#pragma once
// One sensitive span found in a text. Offsets are UTF-8 byte offsets into the
// NFC form of the text; `end` is exclusive.
//
// JSON form (members in this order):
//   {"start":<uint>,"end":<uint>,"category":<text>,"confidence":<f32>,"detector":<text>}
// Read leniently from backends: "confidence" defaults to 1.0, "detector" to
// "", unknown members are skipped, a repeated member is refused; the array
// form [start, end, category, confidence?, detector?] is accepted too.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_error.hpp"
#include "core/result.hpp"

namespace kelno::core {
class JsonCursor;
}

namespace kelno::core::anon {

struct Detection {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string category;
  float confidence = 1.0F;
  std::string detector;

  friend bool operator==(const Detection&, const Detection&) = default;
};

// The JSON forms. Reading failures are VAL-E001 carrying the reader's
// message with its position.
void append_detection_json(std::string& out, const Detection& detection);
std::string detections_to_json(const std::vector<Detection>& detections);
Result<Detection> detection_from_json(std::string_view text);
// A JSON array of detections, as a backend prints it.
Result<std::vector<Detection>> detections_from_json(std::string_view text);
// The same array read in place, for a reply that holds it under a key; the
// reader's own errors.
JsonResult<std::vector<Detection>> read_detections(JsonCursor& c);

}  // namespace kelno::core::anon
