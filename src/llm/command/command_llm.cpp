/*
 * Uses a host command as a language model. The command line is split into words and run once with
 * a probe request to learn the model's name; an object is made only if that works. Each completion
 * then runs the same words again with its request as input. Probe and completion share one run
 * function, which turns a failed start, a failed run, cut output and ill-formed text into errors.
 */
#include "llm/command/command_llm.hpp"

#include "core/text/unicode.hpp"
#include "llm/proc/run_argv.hpp"
#include "llm/protocol/reply.hpp"
#include "llm/protocol/request.hpp"

namespace kelno::llm::command {
namespace {

constexpr std::string_view kFlag = "llm_cmd";

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// An ill-formed byte decodes to U+FFFD, which is not white space, and the source bytes are what is
// appended, so it stays in its word unchanged. Quotes do not group: a "b c" gives three words.
std::vector<std::string> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < command.size()) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(command, pos);
    if (core::is_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next word.
      current.clear();
    } else {
      current.append(command.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// The first fault by the maximal-subpart rule: a sequence is as long as the
// bytes that could still begin a valid character; one cut by the end of the
// text is incomplete.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto invalid = [](std::size_t len, std::size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
  };
  auto incomplete = [](std::size_t at) { return "incomplete utf-8 byte sequence from index " + std::to_string(at); };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The second byte's range is narrowed where the lead byte would otherwise admit overlong forms
    // (E0, F0), surrogates (ED) or values above U+10FFFF (F4).
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Bytes 80 to C1 and F5 to FF can start no character.
      return invalid(1, i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      const unsigned char c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : continuation(c);
      // The k bytes before this one were good: E2 82 41 reports a sequence of 2 bytes, and 41 is
      // not part of it.
      if (!ok) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<CommandLlm>, LoopError> CommandLlm::create(std::string_view command) {
  auto argv = split_command(command);
  if (argv.empty()) return std::unexpected(LoopError::llm(std::string(kFlag) + " is empty"));
  auto reply = run(argv, protocol::kProbeRequest);
  if (!reply) return std::unexpected(std::move(reply).error());
  auto name = protocol::read_probe_reply(*reply);
  if (!name) {
    return std::unexpected(
        LoopError::llm(std::string(kFlag) + " probe did not return JSON with a model: " + name.error().to_string()));
  }
  std::string model = name->empty() ? std::string(kUnspecifiedModel) : std::move(*name);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<CommandLlm>(new CommandLlm(std::move(argv), std::move(model)));
}

std::expected<std::string, LoopError> CommandLlm::run(std::span<const std::string> argv, std::string_view input,
                                                      std::chrono::nanoseconds timeout) {
  auto out = proc::run_argv(argv, input, timeout);
  if (!out) return std::unexpected(LoopError::llm(proc::spawn_failure(kFlag, argv.front(), out.error())));
  if (auto failure = proc::run_failure(kFlag, *out)) return std::unexpected(LoopError::llm(std::move(*failure)));
  // A reply cut at the cap is no reply: read on, it would look like a model
  // that proposed nothing.
  if (out->truncated) {
    return std::unexpected(
        LoopError::llm(std::string(kFlag) + " stdout exceeds " + std::to_string(proc::kOutputCap) + " bytes"));
  }
  // Tested after the cap, since a cut can fall inside a character and would be reported here as an
  // encoding fault.
  if (auto fault = utf8_fault(out->stdout_bytes)) {
    return std::unexpected(LoopError::llm(std::string(kFlag) + " stdout not UTF-8: " + *fault));
  }
  return std::move(out->stdout_bytes);
}

std::expected<std::string, LoopError> CommandLlm::complete(std::string_view request) const {
  return run(argv_, request);
}

}  // namespace kelno::llm::command
