/*
 * Turns an error kind into its code and display text through one constant table, indexed by the
 * enum's numeric value. An error object holds just the kind and the payload; the fixed wording is
 * looked up on request.
 */
#include "core/kelno_error.hpp"

#include <array>

#include "core/hash.hpp"

namespace kelno::core {
namespace {

struct ErrorText {
  std::string_view code;
  // The text after "CODE: "; "{}" marks where the payload goes. A template
  // without "{}" belongs to a variant that carries nothing.
  std::string_view text;
};

// Rows match ErrorKind by position, not by code: SupersessionCycle has the value 15 and picks the
// sixteenth row, STO-E006. A new kind needs its row at the same position and the array size raised
// with it.
constexpr std::array<ErrorText, 29> kErrorTable{{
    {"MEM-E001", "grain not found: {}"},
    {"FMT-E001", "format error: {}"},
    {"VAL-E001", "validation error: {}"},
    {"FMT-E002", "serialization error: {}"},
    {"MEM-E110", "tool render unsupported: {}"},
    {"STO-E001", "storage error: {}"},
    {"STO-E002", "store busy: {}"},
    {"STO-E003", "{}"},
    {"STO-E004", "refusing write on a read-only memory: {}"},
    {"STO-E005", "{}"},
    {"STO-E008", "{}"},
    {"STO-E009", "{}"},
    {"STO-E010", "{}"},
    {"STO-E011", "{}"},
    {"MEM-E002", "already superseded: {}"},
    {"STO-E006",
     "supersession chain from {} did not terminate within the bounded walk \xE2\x80\x94 the "
     "supersedes links may be cyclic or corrupt"},
    {"STO-E007", "no approximate vector index on this backend: {}"},
    {"CRY-E001", "crypto error: {}"},
    {"CRY-E002", "attestation invalid: {}"},
    {"CRY-E003", "attestation required: {}"},
    {"CRY-E004", "signing key invalid: {}"},
    {"CAL-E083", "ACCUMULATE retry budget exhausted"},
    {"CAL-E084", "ACCUMULATE internal failure: {}"},
    {"CAL-E085", "ACCUMULATE backpressure: inflight cap exceeded"},
    {"SYS-E001", "internal error: {}"},
    {"AUT-E001", "authorization denied: {}"},
    {"AUT-E002", "unknown principal: {}"},
    {"AUT-E003", "{}"},
    {"AUT-E004", "token not recognized"},
}};

const ErrorText& entry(ErrorKind kind) { return kErrorTable[static_cast<std::size_t>(kind)]; }

}  // namespace

KelnoError KelnoError::not_found(const Hash& hash) { return {ErrorKind::NotFound, hash.to_hex()}; }
KelnoError KelnoError::already_superseded(const Hash& hash) {
  return {ErrorKind::AlreadySuperseded, hash.to_hex()};
}
KelnoError KelnoError::supersession_cycle(const Hash& hash) {
  return {ErrorKind::SupersessionCycle, hash.to_hex()};
}

// The view points into the constant table, so it stays valid after the error object is gone.
std::string_view KelnoError::code() const { return entry(kind_).code; }

std::string KelnoError::to_string() const {
  const ErrorText& e = entry(kind_);
  std::string out;
  // The 2 is for the colon and blank. The sum covers the final length, since replacing a marker
  // only frees two characters.
  out.reserve(e.code.size() + 2 + e.text.size() + payload_.size());
  out.append(e.code).append(": ");
  const std::size_t at = e.text.find("{}");
  // A payload given to such a variant does not show here but can still be read through payload().
  if (at == std::string_view::npos) {
    out.append(e.text);
  } else {
    // Just the first marker is replaced and the payload is not scanned, so braces inside it come
    // out unchanged.
    out.append(e.text.substr(0, at)).append(payload_).append(e.text.substr(at + 2));
  }
  return out;
}

}  // namespace kelno::core
