/*
 * Builds the default options of a pass, where only the holder is computed: HOSTNAME=web1 and
 * process 4242 give "web1/4242", and with neither variable set it is "node/4242".
 */
#include "trigger/eval_options.hpp"

#include <unistd.h>

#include <cstdlib>

namespace kelno::trigger {

std::string default_holder() {
  const char* host = std::getenv("HOSTNAME");
  if (host == nullptr) host = std::getenv("COMPUTERNAME");
  std::string out = host != nullptr ? host : "node";
  out += "/";
  out += std::to_string(static_cast<long long>(::getpid()));
  return out;
}

EvalOptions EvalOptions::defaults() {
  EvalOptions options;
  options.holder = default_holder();
  return options;
}

}  // namespace kelno::trigger
