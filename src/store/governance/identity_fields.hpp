#pragma once
// The grain fields that carry an identity. Egress turns their values into
// the session's "person" tokens and remembers them as known identities of
// the grain's namespace; ingress stores their value-derived pseudonyms.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/deserialized_grain.hpp"

namespace kelno::store {

// "observer_id" is an observation's observer; "observer" is the observer a
// capture stores on its event.
inline constexpr std::array<std::string_view, 4> kIdentityFields = {"subject", "user_id", "observer_id", "observer"};

// The category an identity value is pseudonymized under.
inline constexpr std::string_view kIdentityCategory = "person";

bool is_identity_field(std::string_view name);

// The string values of the identity fields, in the order above; absent and
// non-string fields are skipped. Without the subject when `with_subject` is
// false (the subject is known from the index).
std::vector<std::string> collect_identities(const core::GrainFields& fields, bool with_subject = true);

}  // namespace kelno::store
