#pragma once
// The rights a caller brings to one lifecycle operation. Reviewing needs
// review or admin, applying and rolling back need apply or admin, a
// destructive apply needs admin.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelno::loop {

enum class Scope : std::uint8_t { Read, Write, Review, Apply, Admin };

inline constexpr std::array<Scope, 5> kAllScopes = {Scope::Read, Scope::Write, Scope::Review, Scope::Apply,
                                                    Scope::Admin};
inline constexpr std::array<std::string_view, 5> kScopeNames = {"read", "write", "review", "apply", "admin"};

constexpr std::string_view name(Scope scope) { return kScopeNames[static_cast<std::size_t>(scope)]; }

inline bool has_scope(std::span<const Scope> scopes, Scope wanted) {
  return std::ranges::find(scopes, wanted) != scopes.end();
}

}  // namespace kelno::loop
