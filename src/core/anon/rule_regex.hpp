#pragma once
// The two regular-expression engines of the detectors.
//
// RuleRegex serves the built-in patterns, which need Unicode-aware \s, \b and
// case folding: PCRE2 in UTF + UCP mode, JIT-compiled when the platform
// allows it, with match and depth limits. A search that hits a limit counts
// as no match, so a pathological text costs bounded time and never crashes.
//
// LiteralRegex serves patterns built from caller text (policy terms, token
// templates): RE2, linear time whatever the input. Only StringPiece crosses
// into RE2; no std::string of ours is handed to it to grow.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelno::core::anon {

struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  // Group 1, when the pattern has one and it took part in the match.
  bool has_group = false;
  std::size_t group_start = 0;
  std::size_t group_end = 0;
};

class RuleRegex {
 public:
  // A fixed pattern; aborts the process when it does not compile, since
  // that is a programmer error caught by the first test run.
  explicit RuleRegex(std::string_view pattern);
  ~RuleRegex();
  RuleRegex(const RuleRegex&) = delete;
  RuleRegex& operator=(const RuleRegex&) = delete;

  // The first match starting at or after `from` in the whole `text` (so
  // look-behind and \b see the bytes before `from`). The text must be valid
  // UTF-8; it is not checked again here.
  bool find(std::string_view text, std::size_t from, RegexMatch& match) const;

  // True when the pattern matches anywhere in `text`.
  bool matches(std::string_view text) const {
    RegexMatch m;
    return find(text, 0, m);
  }

  // Every non-overlapping match, left to right, each search resuming at the
  // end of the previous match.
  template <class F>
  void for_each(std::string_view text, F&& on_match) const {
    std::size_t from = 0;
    RegexMatch m;
    while (from <= text.size() && find(text, from, m)) {
      on_match(m);
      from = m.end > m.start ? m.end : next_char(text, m.end);
    }
  }

 private:
  // The offset after the character at `pos`: an empty match must resume on a
  // character boundary, since searches skip the UTF-8 check.
  static std::size_t next_char(std::string_view text, std::size_t pos) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
  }

  struct Code;
  std::unique_ptr<Code> code_;
};

class LiteralRegex {
 public:
  // Compiles `pattern` (RE2 syntax, UTF-8); the error text is RE2's.
  static Result<LiteralRegex> compile(std::string_view pattern);
  ~LiteralRegex();
  LiteralRegex(LiteralRegex&&) noexcept;
  LiteralRegex& operator=(LiteralRegex&&) noexcept;
  LiteralRegex(const LiteralRegex&) = delete;
  LiteralRegex& operator=(const LiteralRegex&) = delete;

  // The first match at or after `from` (unanchored), or the whole `text`
  // when `anchored`. Up to `groups` capture groups are reported through
  // `group_spans` (pairs of offsets; npos when a group did not take part).
  bool find(std::string_view text, std::size_t from, RegexMatch& match) const;
  bool full_match(std::string_view text, std::size_t groups, std::size_t* group_spans) const;
  int group_count() const;

  template <class F>
  void for_each(std::string_view text, F&& on_match) const {
    std::size_t from = 0;
    RegexMatch m;
    while (from <= text.size() && find(text, from, m)) {
      on_match(m);
      from = m.end > m.start ? m.end : m.end + 1;
    }
  }

 private:
  struct Impl;
  explicit LiteralRegex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `text` escaped so that it matches itself literally in either engine:
// every ASCII byte other than a letter, digit or underscore is preceded by a
// backslash, NUL is written \x00, and multi-byte characters stay as they are.
std::string escape_literal(std::string_view text);

}  // namespace kelno::core::anon
