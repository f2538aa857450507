#pragma once
// Shape checks of a pack's code-carrying tools, evaluation sets and
// triggers, and the executor rows naming each grain that carries code.
#include <expected>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"
#include "pack/reader.hpp"

namespace kelno::pack {

struct ExecutorRow {
  std::string tool;
  std::string file;
  std::string executor_uri;
  bool pinned = false;
};

inline constexpr std::string_view kCapabilityRuntime = "wasm32-kelno-io";
inline constexpr std::string_view kCasPrefix = "cas://sha256:";
inline constexpr std::string_view kDecideExecutor = "kelno://decide";

// For "tool" entries; may add one warning. A refusal is its message.
std::expected<void, std::string> check_tool(const Entry& entry, std::vector<std::string>& warnings);
// Acts on "mg:evalset" facts only.
std::expected<void, std::string> check_evalset(const Entry& entry);
std::expected<void, std::string> validate_evalset_cases(const std::vector<core::Json>& cases);
// A trigger entry must pass the authoring check the store's add runs.
std::expected<void, std::string> check_trigger(const Entry& entry);
// True when the entry carries code: a text executor_uri other than the
// decision executor.
bool carries_code(const Entry& entry);
std::vector<ExecutorRow> executors_of(const std::vector<Entry>& entries);

}  // namespace kelno::pack
