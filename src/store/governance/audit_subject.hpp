#pragma once
// How this memory's audit records name a person: the subject fingerprint
// keyed with the memory's anonymization key when it has one (an encrypted
// memory or a host key), so the audit log cannot be searched by guessing
// names; the plain fingerprint otherwise. Every audit writer goes through
// here, so one person has one fingerprint in one memory.
#include <string>
#include <string_view>

namespace kelno::store {

struct AnonGate;

std::string audit_subject_fingerprint(const AnonGate& gate, std::string_view subject);
// A plain fingerprint (as a host computes it for a corpus export) in the
// form this memory names subjects by: keyed when the memory has a key.
std::string audit_fingerprint_of(const AnonGate& gate, std::string_view plain);
// The "subject_ref" that goes with it.
std::string_view audit_subject_ref(const AnonGate& gate);

}  // namespace kelno::store
