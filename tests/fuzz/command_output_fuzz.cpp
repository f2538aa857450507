// What host commands print: an analyzer's findings, an embedder's or a
// reranker's array of numbers, and an anonymizer's detections. Every input
// is handed to each reader. A reply a reader takes, written back in its
// plain form, reads to the same values; the values keep the bounds the
// reader promises (finite floats from the number readers, findings' weights
// in 0..1). What each reader read from a kept input is written down.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/anon/detection.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "loop/analyzer/command_analyzer.hpp"
#include "store/governance/command_anonymize.hpp"
#include "store/recall/command_line.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

bool same_findings(const std::vector<loop::ExternalFinding>& a, const std::vector<loop::ExternalFinding>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.target != y.target || x.summary != y.summary || x.severity != y.severity || x.evidence != y.evidence ||
        x.guidance != y.guidance || x.confidence != y.confidence || x.importance != y.importance)
      return false;
  }
  return true;
}

void check_findings(std::string_view output) {
  const auto findings = loop::external::read_findings(output);
  if (!findings) {
    fuzz::answer("findings refused");
    return;
  }
  // A reply with a repeated key anywhere is unreadable.
  FUZZ_CHECK(core::parse_json(core::trim_white_space(output), core::DuplicateKeys::Refuse).has_value());
  core::Json list = core::Json::array();
  for (const auto& f : *findings) {
    FUZZ_CHECK(std::isfinite(f.confidence) && std::isfinite(f.importance));
    list.push_back({{"target", f.target}, {"summary", f.summary}, {"severity", f.severity},
                    {"evidence", f.evidence}, {"guidance", f.guidance}, {"confidence", f.confidence},
                    {"importance", f.importance}});
    if (const auto draft = loop::to_draft(f)) {
      FUZZ_CHECK(draft->confidence > 0.0 && draft->confidence <= 1.0);
      FUZZ_CHECK(draft->importance > 0.0 && draft->importance <= 1.0);
      FUZZ_CHECK(draft->target == f.target);
    }
  }
  const std::string written = core::write_sorted(core::Json{{"findings", list}});
  fuzz::answer("findings " + written);
  const auto again = loop::external::read_findings(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same_findings(*findings, *again));
}

void check_numbers(std::string_view output) {
  const auto values = store::parse_float_array(output);
  if (!values) {
    fuzz::answer("numbers refused");
    FUZZ_CHECK(!values.error().empty());
    return;
  }
  // A second, plain reading: the same text is a JSON array of numbers, one
  // float each, rounded from the number written.
  const auto tree = core::parse_json(output, core::DuplicateKeys::KeepLast);
  FUZZ_CHECK(tree.has_value() && tree->is_array() && tree->size() == values->size());
  std::string written = "[";
  for (std::size_t i = 0; i < values->size(); ++i) {
    const float v = (*values)[i];
    FUZZ_CHECK(std::isfinite(v));
    FUZZ_CHECK((*tree)[i].is_number());
    FUZZ_CHECK(v == static_cast<float>((*tree)[i].get<double>()));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    if (i > 0) written += ',';
    written += buf;
  }
  written += ']';
  fuzz::answer("numbers " + written);
  const auto again = store::parse_float_array(written);
  FUZZ_CHECK(again.has_value() && *again == *values);
}

void check_detections(std::string_view output) {
  const auto detections = store::read_detect_reply(output, "ner");
  if (!detections) {
    fuzz::answer("detections refused");
    FUZZ_CHECK(detections.error().code() == "VAL-E001");
    return;
  }
  // A confidence beyond the float range reads as infinite and is written
  // as null, which reads as nothing: only finite ones go round.
  for (const auto& d : *detections)
    if (!std::isfinite(d.confidence)) return;
  const std::string written = core::anon::detections_to_json(*detections);
  fuzz::answer("detections " + written);
  const auto again = core::anon::detections_from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *detections);
  const auto wrapped = store::read_detect_reply(R"({"detections":)" + written + "}", "ner");
  FUZZ_CHECK(wrapped.has_value() && *wrapped == *detections);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const auto output = fuzz::as_text(data, size);
  check_findings(output);
  check_numbers(output);
  check_detections(output);
  return 0;
}
