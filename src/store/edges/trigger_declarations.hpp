#pragma once
// The trigger declarations of one namespace: its Trigger grains that
// nothing supersedes, newest first, at most 4096, each with its address.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/grain/trigger.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

inline constexpr std::int64_t kTriggerDeclarationCap = 4096;

// A declaration that does not rebuild as a trigger fails the whole read
// ("declaration {} is unreadable: {}"). A string "name" of the grain goes
// into the trigger's context.
core::Result<std::vector<std::pair<std::string, core::Trigger>>> trigger_declarations(Kelno& store,
                                                                                      std::string_view ns);

}  // namespace kelno::store
