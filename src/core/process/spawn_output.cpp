// How a finished child is described: its exit status in the usual words and
// the one failure line callers put into their errors.
#include <string.h>  // sigabbrev_np
#include <sys/wait.h>

#include "core/process/spawn.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core::proc {
namespace {

std::string signal_words(int sig) {
  std::string out = std::to_string(sig);
  if (const char* abbrev = sigabbrev_np(sig); abbrev != nullptr) {
    out += " (SIG";
    out += abbrev;
    out += ")";
  }
  return out;
}

}  // namespace

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string out = "signal: " + signal_words(WTERMSIG(status));
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  if (WIFSTOPPED(status)) return "stopped (not terminated) by signal: " + signal_words(WSTOPSIG(status));
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  return "unrecognised wait status: " + std::to_string(status);
}

std::string SpawnOutput::stderr_text() const {
  std::string decoded;
  decoded.reserve(stderr_bytes.size());
  // Byte offsets in `decoded` just past the last non-blank code point, and
  // of the first one.
  std::size_t first = std::string::npos;
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < stderr_bytes.size()) {
    const char32_t cp = decode_utf8(stderr_bytes, pos);
    const bool white = is_white_space(cp);
    if (!white && first == std::string::npos) first = decoded.size();
    append_utf8(decoded, cp);
    if (!white) end = decoded.size();
  }
  if (first == std::string::npos) return {};
  return decoded.substr(first, end - first);
}

std::optional<std::string> SpawnOutput::failure(std::string_view what) const {
  if (timed_out) return std::string(what) + " timed out and was killed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  std::string out = std::string(what) + " exited with " + describe_status(status);
  if (std::string err = stderr_text(); !err.empty()) out += ": " + err;
  return out;
}

}  // namespace kelno::core::proc
