#pragma once
// Governance records name a data subject only by this fingerprint: the first
// 8 bytes of SHA-256 over the subject's UTF-8 bytes, as 16 lower-case hex
// digits. Audit contexts announce it as "subject_ref": "sha256-64/hex".
#include <string>
#include <string_view>

namespace kelno::store {

std::string subject_fingerprint(std::string_view subject);

}  // namespace kelno::store
