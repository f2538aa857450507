/*
 * Picks the plain or the keyed form by one test, whether the gate holds a memory key, so a
 * fingerprint and the scheme name stored with it agree.
 */
#include "store/governance/audit_subject.hpp"

#include "core/authz/subject_fingerprint.hpp"
#include "store/anon_gate.hpp"

namespace kelno::store {

std::string audit_subject_fingerprint(const AnonGate& gate, std::string_view subject) {
  if (!gate.memory_key) return core::subject_fingerprint(subject);
  return core::subject_fingerprint(subject, std::span<const std::uint8_t>(gate.memory_key->bytes()));
}

std::string audit_fingerprint_of(const AnonGate& gate, std::string_view plain) {
  // Without a key the plain form is already the stored one.
  if (!gate.memory_key) return std::string(plain);
  return core::keyed_fingerprint(plain, std::span<const std::uint8_t>(gate.memory_key->bytes()));
}

std::string_view audit_subject_ref(const AnonGate& gate) { return core::subject_ref_scheme(gate.memory_key.has_value()); }

}  // namespace kelno::store
