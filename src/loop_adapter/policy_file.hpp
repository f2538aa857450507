#pragma once
// Reading the host's loop policy file: through the one non-blocking
// regular-file reader, so a FIFO, a device or a directory named as the
// policy is refused at once instead of stalling the loop, and a file far
// larger than any policy is refused before it is read.
#include <string>

#include "loop_adapter/loop_surface.hpp"

namespace kelno::loop_adapter {

// A policy is a small JSON document; this is far above any real one.
inline constexpr std::uint64_t kMaxPolicyFile = std::uint64_t{4} << 20;

// The file's text, or "policy {path}: {why}".
SurfaceResult<std::string> read_policy_file(const std::string& path);

}  // namespace kelno::loop_adapter
