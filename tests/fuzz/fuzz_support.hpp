#pragma once
// What the fuzz targets share: the input as text, a split of one input into
// several parts, a check whose failure is a crash the fuzzer keeps, and the
// written-down answers of the kept inputs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelno::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t size) {
  return {data, size};
}

// The text before the first `separator` and the text after it; without one,
// the whole text and an empty rest. Targets that read two things (a schema
// and an instance, a rule set and a text) take them from one input this way,
// so that seeds stay readable files.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text,
                                                                std::string_view separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + separator.size())};
}

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

// A target states what it read from an input as plain text with `answer`
// (a summary of the values, in a form of its own). Replaying the kept
// corpus, that text must be the answer written down for the input in
// tests/fuzz/answers/<target>.txt, so that a reader that changes what it
// reads fails the replay even where the target's other checks cannot tell.
// Under libFuzzer nothing is compared.
struct AnswerBook {
  std::string given;
};

inline AnswerBook& answer_book() {
  static AnswerBook book;
  return book;
}

inline void answer(std::string_view summary) {
  std::string& given = answer_book().given;
  if (!given.empty()) given += '\n';
  given.append(summary);
}

}  // namespace kelno::fuzz

// A property every input must keep (a round trip, two readers agreeing).
#define FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::kelno::fuzz::check_failed(#cond, __FILE__, __LINE__))
