#pragma once
// The requests of the loop's model protocol. Each is one compact JSON object
// whose members come in a fixed order, not sorted:
//
//   probe     loop, op                         (exactly kProbeRequest)
//   discover  loop, op, instructions, findings?, evidence?, rejected?, approved?
//   enrich    loop, op, instructions, findings?
//   ground    loop, op, instructions, claims     (always, [] when empty)
//   verify    loop, op, instructions, findings   (always, [] when empty)
//
// `loop` is the protocol version 1; a member marked ? is left out when its
// list is empty. Texts use JSON's standard escapes only; non-ASCII is written
// as UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::llm::protocol {

inline constexpr std::string_view kProbeRequest = R"({"loop":1,"op":"probe"})";

// One finding as the model sees it: analyzer, summary, target, severity.
struct FindingBrief {
  std::string analyzer;
  std::string summary;
  std::string target;
  std::string severity;
};

// One item of the evidence bundle: id ("e1", "e2", …), hash, grain_type, text.
struct EvidenceItem {
  std::string id;
  std::string hash;
  std::string grain_type;
  std::string text;
};

enum class LlmOp : std::uint8_t { Discover, Enrich };

// The request of discover and enrich (an enrich request carries findings
// only).
struct LlmRequest {
  LlmOp op = LlmOp::Discover;
  std::string instructions;
  std::vector<FindingBrief> findings;
  std::vector<EvidenceItem> evidence;
  std::vector<std::string> rejected;
  std::vector<std::string> approved;
};

// One claim to ground: id, claim, evidence (always written).
struct GroundItem {
  std::uint64_t id = 0;
  std::string claim;
  std::vector<EvidenceItem> evidence;
};

struct GroundRequest {
  std::string instructions;
  std::vector<GroundItem> claims;
};

// One finding to verify: id, summary, target, evidence (always written).
struct VerifyItem {
  std::uint64_t id = 0;
  std::string summary;
  std::string target;
  std::vector<EvidenceItem> evidence;
};

struct VerifyRequest {
  std::string instructions;
  std::vector<VerifyItem> findings;
};

std::string write_request(const LlmRequest& request);
std::string write_request(const GroundRequest& request);
std::string write_request(const VerifyRequest& request);

}  // namespace kelno::llm::protocol
