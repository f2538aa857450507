/*
 * Defines the special members of the shared fields, the text form of a temporal type and the check
 * on run ids.
 */
#include "core/grain/grain_common.hpp"

#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {

GrainCommon::GrainCommon() = default;
GrainCommon::GrainCommon(const GrainCommon& other) = default;
GrainCommon::GrainCommon(GrainCommon&& other) noexcept = default;
GrainCommon& GrainCommon::operator=(const GrainCommon& other) = default;
GrainCommon& GrainCommon::operator=(GrainCommon&& other) noexcept = default;
GrainCommon::~GrainCommon() = default;

std::string_view as_str(TemporalType type) {
  switch (type) {
    case TemporalType::State: return "state";
    case TemporalType::Event: return "event";
    case TemporalType::Interval: return "interval";
  }
  // Reached only by a value outside the three enumerators.
  return "state";
}

namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

Result<void> validate_run_id(std::string_view run_id) {
  // Blank first: a run id of tabs is empty, not one with control characters.
  if (is_blank(run_id)) {
    return std::unexpected(KelnoError::validation("run_id must be non-empty"));
  }
  // The limit counts bytes, not characters: 64 two-byte letters make 128 and pass, 65 make 130 and
  // fail.
  if (run_id.size() > 128) {
    return std::unexpected(KelnoError::validation("run_id exceeds 128 bytes (" +
                                                  std::to_string(run_id.size()) + " bytes)"));
  }
  std::size_t pos = 0;
  while (pos < run_id.size()) {
    // The loop relies on decode_utf8 to advance pos. Testing raw bytes would refuse ordinary
    // letters, since À is encoded as C3 80 and 0x80 alone lies in the control range.
    if (is_control(decode_utf8(run_id, pos))) {
      return std::unexpected(KelnoError::validation("run_id contains control characters"));
    }
  }
  return {};
}

}  // namespace kelno::core
