// The JSON forms of detections and scan outcomes: what backends print and
// what scans report.
#include "core/anon/anon_json.hpp"
#include "core/anon/detection.hpp"
#include "core/anon/scan.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::core::anon {
namespace {

// All five members are written, defaults included. The single, list and scan outcome writers share
// this function, so a detection looks the same in each.
void write_detection(JsonTextWriter& w, const Detection& d) {
  w.begin_object();
  w.key("start").unsigned_integer(d.start);
  w.key("end").unsigned_integer(d.end);
  w.key("category").string(d.category);
  w.key("confidence").floating(widen_shortest(d.confidence));
  w.key("detector").string(d.detector);
  w.end_object();
}

// JSON offsets are read as 64-bit values; the range check matters where size_t is narrower, since
// the cast would otherwise cut off high bits and point at another place in the text.
JsonResult<std::size_t> read_offset(JsonCursor& c) {
  KELNO_TRY(const std::uint64_t v, read_u64(c));
  if (v > static_cast<std::uint64_t>(SIZE_MAX)) {
    return std::unexpected(c.locate(invalid_value("integer `" + std::to_string(v) + "`", "usize")));
  }
  return static_cast<std::size_t>(v);
}

JsonResult<float> read_confidence(JsonCursor& c) {
  KELNO_TRY(const JsonNumber n, c.read_number("f32"));
  return narrow_to_f32(n);
}

// Start, end and category are required in both shapes; confidence and detector fall back to the
// struct's defaults. The array form can only omit from the end, so a detector needs a confidence
// before it, while the object form may leave out either one.
JsonResult<Detection> read_detection(JsonCursor& c) {
  constexpr std::string_view kLength = "struct Detection with 5 elements";
  KELNO_TRY(const JsonKind kind, c.peek_kind());
  Detection d;
  if (kind == JsonKind::Array) {
    KELNO_TRY_VOID(c.begin_array());
    KELNO_TRY(bool next, c.next_element());
    if (!next) return std::unexpected(c.locate(invalid_length(0, kLength)));
    KELNO_TRY(d.start, read_offset(c));
    KELNO_TRY(next, c.next_element());
    // The length in the error is the number of elements already read: [3] fails here with 1, and
    // [3,9] fails at the next check with 2.
    if (!next) return std::unexpected(c.locate(invalid_length(1, kLength)));
    KELNO_TRY(d.end, read_offset(c));
    KELNO_TRY(next, c.next_element());
    if (!next) return std::unexpected(c.locate(invalid_length(2, kLength)));
    KELNO_TRY(d.category, c.read_string());
    KELNO_TRY(next, c.next_element());
    // Three elements are enough: [3,9,"email"] returns with confidence 1.0 and an empty detector.
    if (!next) return d;
    KELNO_TRY(d.confidence, read_confidence(c));
    KELNO_TRY(next, c.next_element());
    if (!next) return d;
    KELNO_TRY(d.detector, c.read_string());
    KELNO_TRY(next, c.next_element());
    if (next) return std::unexpected(c.error_at_next("trailing characters"));
    return d;
  }
  if (kind != JsonKind::Object) return std::unexpected(c.invalid_type_here("struct Detection"));
  static constexpr std::string_view kKeys[] = {"start", "end", "category", "confidence", "detector"};
  bool seen[5] = {false, false, false, false, false};
  KELNO_TRY_VOID(c.begin_object());
  while (true) {
    KELNO_TRY(std::optional<std::string> key, c.next_key());
    if (!key) break;
    // The index ties the key to its seen flag and its switch case, so the order of kKeys and the
    // cases must stay in step. Unknown keys have their value skipped so that the cursor stands at
    // the next key.
    int index = -1;
    for (int i = 0; i < 5; ++i) {
      if (*key == kKeys[i]) index = i;
    }
    if (index < 0) {
      KELNO_TRY_VOID(c.skip_value());
      continue;
    }
    if (seen[index]) return std::unexpected(c.locate(duplicate_field(*key)));
    // Set before the value is read; a second "start" is refused whatever its value.
    seen[index] = true;
    switch (index) {
      case 0: {
        KELNO_TRY(d.start, read_offset(c));
        break;
      }
      case 1: {
        KELNO_TRY(d.end, read_offset(c));
        break;
      }
      case 2: {
        KELNO_TRY(d.category, c.read_string());
        break;
      }
      case 3: {
        KELNO_TRY(d.confidence, read_confidence(c));
        break;
      }
      default: {
        KELNO_TRY(d.detector, c.read_string());
        break;
      }
    }
  }
  // The first three entries of kKeys are the required ones, so a new required member has to go
  // before "confidence" or this bound must change.
  for (int i = 0; i < 3; ++i) {
    if (!seen[i]) return std::unexpected(c.locate(missing_field(kKeys[i])));
  }
  return d;
}

// Turns a reader error into the module's validation error and keeps its position text; single and
// list reading both go through it.
KelnoError invalid_detection(const JsonError& error) {
  return KelnoError::validation("invalid detection: " + error.to_string());
}

}  // namespace

void append_detection_json(std::string& out, const Detection& detection) {
  JsonTextWriter w(out);
  write_detection(w, detection);
}

std::string detections_to_json(const std::vector<Detection>& detections) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_array();
  for (const Detection& d : detections) write_detection(w, d);
  w.end_array();
  return out;
}

Result<Detection> detection_from_json(std::string_view text) {
  JsonCursor c(text);
  auto d = read_detection(c);
  if (d) {
    // Checked only after a good read, so a broken detection reports its own error and not the
    // leftover text behind it. Anything after the value makes the whole call fail.
    if (auto end = c.finish(); !end) return std::unexpected(invalid_detection(end.error()));
    return std::move(*d);
  }
  return std::unexpected(invalid_detection(d.error()));
}

// Does not call finish(), since the array may sit inside a larger reply whose remaining text the
// caller still has to read.
JsonResult<std::vector<Detection>> read_detections(JsonCursor& c) { return read_list<Detection>(c, read_detection); }

Result<std::vector<Detection>> detections_from_json(std::string_view text) {
  JsonCursor c(text);
  // The lambda gives the TRY macros a function that returns JsonResult, so both the list error and
  // the trailing-text error leave as a JsonError and are converted once below.
  const auto read = [&]() -> JsonResult<std::vector<Detection>> {
    KELNO_TRY(std::vector<Detection> out, read_detections(c));
    KELNO_TRY_VOID(c.finish());
    return out;
  };
  auto list = read();
  if (!list) return std::unexpected(invalid_detection(list.error()));
  return std::move(*list);
}

// Detections keep the order they have in the outcome, and they are written beside the text that
// outcome carries, so offsets and text travel together.
std::string scan_outcome_to_json(const ScanOutcome& outcome) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("text").string(outcome.text);
  w.key("detections").begin_array();
  for (const Detection& d : outcome.detections) write_detection(w, d);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace kelno::core::anon
