/*
 * Reads a policy file under a size cap and puts the path in front of the reader's error text.
 */
#include "loop_adapter/policy_file.hpp"

#include "core/file/regular_file.hpp"

namespace kelno::loop_adapter {

SurfaceResult<std::string> read_policy_file(const std::string& path) {
  auto text = core::read_regular_file(path, kMaxPolicyFile);
  if (!text) return std::unexpected(SurfaceError("policy " + path + ": " + text.error()));
  return std::move(*text);
}

}  // namespace kelno::loop_adapter
