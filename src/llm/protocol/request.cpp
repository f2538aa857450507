/*
 * Serialises the typed requests into JSON text for the model. Each `write_request` overload opens
 * an object, lets `envelope` write the common leading members, adds its own lists and closes the
 * object. Members appear in the order of the calls, so reordering statements changes the output.
 * The helpers append to the writer they are given, and the text is complete once the outermost
 * object has been closed.
 */
#include "llm/protocol/request.hpp"

#include "core/json/json_writer.hpp"

namespace kelno::llm::protocol {
namespace {

using core::JsonTextWriter;

// Expects an object just opened and leaves it open for the caller's own members.
void envelope(JsonTextWriter& w, std::string_view op, std::string_view instructions) {
  w.key("loop").integer(1).key("op").string(op).key("instructions").string(instructions);
}

void write_strings(JsonTextWriter& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

void write_evidence(JsonTextWriter& w, const std::vector<EvidenceItem>& items) {
  w.begin_array();
  for (const auto& e : items) {
    w.begin_object()
        .key("id").string(e.id)
        .key("hash").string(e.hash)
        .key("grain_type").string(e.grain_type)
        .key("text").string(e.text)
        .end_object();
  }
  w.end_array();
}

void write_findings(JsonTextWriter& w, const std::vector<FindingBrief>& findings) {
  w.begin_array();
  for (const auto& f : findings) {
    w.begin_object()
        .key("analyzer").string(f.analyzer)
        .key("summary").string(f.summary)
        .key("target").string(f.target)
        .key("severity").string(f.severity)
        .end_object();
  }
  w.end_array();
}

}  // namespace

std::string write_request(const LlmRequest& request) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  envelope(w, request.op == LlmOp::Discover ? "discover" : "enrich", request.instructions);
  // The key is written in the same expression that passes the writer on, so the helper's array
  // becomes its value. Both sit behind the test, since a key without a value would break the JSON.
  if (!request.findings.empty()) write_findings(w.key("findings"), request.findings);
  // For an enrich request these three lists are ignored even when the caller has filled them.
  if (request.op == LlmOp::Discover) {
    if (!request.evidence.empty()) write_evidence(w.key("evidence"), request.evidence);
    if (!request.rejected.empty()) write_strings(w.key("rejected"), request.rejected);
    if (!request.approved.empty()) write_strings(w.key("approved"), request.approved);
  }
  w.end_object();
  return out;
}

std::string write_request(const GroundRequest& request) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  envelope(w, "ground", request.instructions);
  // There is no test for emptiness here: without claims the request still carries "claims":[].
  w.key("claims").begin_array();
  for (const auto& c : request.claims) {
    w.begin_object().key("id").unsigned_integer(c.id).key("claim").string(c.claim);
    write_evidence(w.key("evidence"), c.evidence);
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

std::string write_request(const VerifyRequest& request) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  envelope(w, "verify", request.instructions);
  // These entries differ from those of `write_findings` under the same key: they carry an id and
  // evidence, but no analyzer or severity.
  w.key("findings").begin_array();
  for (const auto& f : request.findings) {
    w.begin_object()
        .key("id").unsigned_integer(f.id)
        .key("summary").string(f.summary)
        .key("target").string(f.target);
    write_evidence(w.key("evidence"), f.evidence);
    w.end_object();
  }
  w.end_array().end_object();
  return out;
}

}  // namespace kelno::llm::protocol
