#pragma once
// The error shared by the grain model, the record format, the store and
// authorization. Codes and texts are an external interface: hosts match on
// the code, so both are kept exactly as the table in kelno_error.cpp says.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelno::core {

class Hash;

// Declaration order matters: it is the order of the code table.
#define KELNO_ERROR_KINDS(X)           \
  X(NotFound, not_found)               \
  X(Format, format)                    \
  X(Validation, validation)            \
  X(Serialization, serialization)      \
  X(ToolRenderUnsupported, tool_render_unsupported) \
  X(Storage, storage)                  \
  X(StoreBusy, store_busy)             \
  X(StoreE003, store_e003)             \
  X(ReadOnly, read_only)               \
  X(MemoryMissing, memory_missing)     \
  X(NotProvisioned, not_provisioned)   \
  X(LegalHold, legal_hold)             \
  X(AsyncOpen, async_open)             \
  X(SchemaLayout, schema_layout)       \
  X(AlreadySuperseded, already_superseded) \
  X(SupersessionCycle, supersession_cycle) \
  X(NoApproximateIndex, no_approximate_index) \
  X(Crypto, crypto)                    \
  X(AttestationInvalid, attestation_invalid) \
  X(AttestationRequired, attestation_required) \
  X(SigningKeyInvalid, signing_key_invalid) \
  X(AccumulateRetryExhausted, accumulate_retry_exhausted) \
  X(AccumulateInternal, accumulate_internal) \
  X(AccumulateBackpressure, accumulate_backpressure) \
  X(Internal, internal)                \
  X(AuthorizationDenied, authorization_denied) \
  X(UnknownPrincipal, unknown_principal) \
  X(AuthE003, auth_e003)               \
  X(TokenNotRecognized, token_not_recognized)

enum class ErrorKind : std::uint8_t {
#define KELNO_ERROR_ENUM(kind, fn) kind,
  KELNO_ERROR_KINDS(KELNO_ERROR_ENUM)
#undef KELNO_ERROR_ENUM
};

class KelnoError {
 public:
  // The payload is the text the raising site composed; for the variants that
  // carry an address it is the address's 64-digit hex form, and for the
  // variants without payload it is empty.
  KelnoError(ErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

#define KELNO_ERROR_FACTORY(kind, fn) \
  static KelnoError fn(std::string payload = {}) { return {ErrorKind::kind, std::move(payload)}; }
  KELNO_ERROR_KINDS(KELNO_ERROR_FACTORY)
#undef KELNO_ERROR_FACTORY
  static KelnoError not_found(const Hash& hash);
  static KelnoError already_superseded(const Hash& hash);
  static KelnoError supersession_cycle(const Hash& hash);

  ErrorKind kind() const { return kind_; }
  // The eight-character code, e.g. "STO-E004".
  std::string_view code() const;
  // The composed payload alone, without code or fixed text.
  const std::string& payload() const { return payload_; }
  // The display text: code, colon, blank, then the variant's text.
  std::string to_string() const;

  friend bool operator==(const KelnoError&, const KelnoError&) = default;

 private:
  ErrorKind kind_;
  std::string payload_;
};

}  // namespace kelno::core
