#include "run/executor/host_tool_executor.hpp"

namespace kelno::run::executor {

std::string_view strip_cas(std::string_view executor_uri) {
  constexpr std::string_view kPrefix = "cas://sha256:";
  if (executor_uri.starts_with(kPrefix)) executor_uri.remove_prefix(kPrefix.size());
  return executor_uri;
}

}  // namespace kelno::run::executor
