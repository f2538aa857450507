/*
 * Builds the unsupported-statement payload and renders grain results and payloads as text, leaving
 * the JSON layout entirely to the shaping functions.
 */
#include "cal/exec/result.hpp"

namespace kelno::cal {

CalResultPayload unsupported(std::string statement, std::string message) {
  return payload::Unsupported{std::move(statement), std::move(message)};
}

std::string grain_result_json(const CalGrainResult& grain) {
  std::string out;
  shaping::append_grain_result(out, grain);
  return out;
}

std::string payload_json(const CalResultPayload& payload) { return shaping::to_compact_text(payload); }

}  // namespace kelno::cal
