/*
 * Wraps two regex engines behind the same match structure of byte offsets. RuleRegex uses PCRE2
 * with limits on backtracking and treats a pattern that does not compile as fatal, while
 * LiteralRegex uses RE2, whose search time grows linearly with the text, and hands a bad pattern
 * back as an error. In both, find starts at a given offset and reports the whole match and the
 * first group; escape_literal turns plain text into a pattern that matches just that text.
 */
#include "core/anon/rule_regex.hpp"

// The code unit width (8) is defined for the whole layer by its CMake target.
#include <pcre2.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace kelno::core::anon {
namespace {

// Enough for the backtracking of every built-in pattern on texts of many
// megabytes; a search beyond it is abandoned as no match.
constexpr std::uint32_t kMatchLimit = 10'000'000;
// Bounds nested backtracking in the interpreter; JIT-compiled matching does not use it.
constexpr std::uint32_t kDepthLimit = 10'000;

// Per-thread scratch: concurrent searches with one compiled pattern must not
// share match data.
struct Scratch {
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
  // A failed context leaves PCRE2 on its built-in limits, whereas failed match data makes find
  // report no match.
  Scratch() {
    context = pcre2_match_context_create(nullptr);
    if (context != nullptr) {
      pcre2_set_match_limit(context, kMatchLimit);
      pcre2_set_depth_limit(context, kDepthLimit);
    }
    // Eight offset pairs hold the whole match and groups 1 to 7; find reads only the first two
    // pairs.
    data = pcre2_match_data_create(8, nullptr);
  }
  // Both free functions accept null, so a partly built scratch is released the same way.
  ~Scratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

struct RuleRegex::Code {
  pcre2_code* code = nullptr;
  Code() = default;
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
};

// Meant for patterns fixed in the program, since a compile error ends the process. DOLLAR_ENDONLY
// makes `$` match only at the very end of the text, not before a final newline.
RuleRegex::RuleRegex(std::string_view pattern) : code_(std::make_unique<Code>()) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &error_offset, nullptr);
  if (code_->code == nullptr) {
    std::fprintf(stderr, "static detector regex: %.*s\n", static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
  // Without JIT the interpreter runs the same pattern, only slower.
  (void)pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

RuleRegex::~RuleRegex() = default;

// The text must be valid UTF-8 and `from` must lie on a character boundary, because
// PCRE2_NO_UTF_CHECK turns off the library's own test. Passing an offset instead of a cut string
// lets lookbehind and `\b` see what comes before it.
bool RuleRegex::find(std::string_view text, std::size_t from, RegexMatch& match) const {
  Scratch& s = scratch();
  if (s.data == nullptr || from > text.size()) return false;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                             PCRE2_NO_UTF_CHECK, s.data, s.context);
  if (rc <= 0) return false;  // no match, a limit, or any other failure
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  match.start = ov[0];
  match.end = ov[1];
  // rc is one more than the highest group that was set. For `(a)|b` on "b" it is 1, so there is no
  // group to read; for `(a)|(b)` on "b" it is 3 while group 1 is unset, hence the second test.
  // Without a group, the group offsets keep their old values.
  match.has_group = rc >= 2 && ov[2] != PCRE2_UNSET;
  if (match.has_group) {
    match.group_start = ov[2];
    match.group_end = ov[3];
  }
  return true;
}

// An RE2 object cannot be copied or moved, so it lives behind a pointer that LiteralRegex can
// move.
struct LiteralRegex::Impl {
  explicit Impl(std::string_view pattern, const RE2::Options& options)
      : re(re2::StringPiece(pattern.data(), pattern.size()), options) {}
  RE2 re;
};

LiteralRegex::LiteralRegex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LiteralRegex::~LiteralRegex() = default;
LiteralRegex::LiteralRegex(LiteralRegex&&) noexcept = default;
LiteralRegex& LiteralRegex::operator=(LiteralRegex&&) noexcept = default;

Result<LiteralRegex> LiteralRegex::compile(std::string_view pattern) {
  RE2::Options options;
  // A bad pattern is reported through the returned error, so RE2's own log line is turned off.
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  auto impl = std::make_unique<Impl>(pattern, options);
  if (!impl->re.ok()) {
    const std::string& error = impl->re.error();
    return std::unexpected(KelnoError::validation(std::string(error.data(), error.size())));
  }
  return LiteralRegex(std::move(impl));
}

bool LiteralRegex::find(std::string_view text, std::size_t from, RegexMatch& match) const {
  if (from > text.size()) return false;
  re2::StringPiece subject(text.data(), text.size());
  re2::StringPiece groups[2];
  // Asks RE2 for no more spans than are used, as finding submatches costs extra work.
  const int count = impl_->re.NumberOfCapturingGroups() >= 1 ? 2 : 1;
  if (!impl_->re.Match(subject, from, text.size(), RE2::UNANCHORED, groups, count)) return false;
  match.start = static_cast<std::size_t>(groups[0].data() - text.data());
  match.end = match.start + groups[0].size();
  // RE2 marks a group that took no part with a null pointer; an empty but matched group has a real
  // one and counts as present.
  match.has_group = count == 2 && groups[1].data() != nullptr;
  if (match.has_group) {
    match.group_start = static_cast<std::size_t>(groups[1].data() - text.data());
    match.group_end = match.group_start + groups[1].size();
  }
  return true;
}

// Matches only if the pattern covers the whole text. The caller provides room for two offsets per
// group, up to eight groups, and nothing is written there on failure.
bool LiteralRegex::full_match(std::string_view text, std::size_t groups, std::size_t* group_spans) const {
  constexpr std::size_t kMaxGroups = 8;
  if (groups > kMaxGroups) groups = kMaxGroups;
  re2::StringPiece subject(text.data(), text.size());
  re2::StringPiece found[kMaxGroups + 1];
  if (!impl_->re.Match(subject, 0, text.size(), RE2::ANCHOR_BOTH, found, static_cast<int>(groups + 1))) {
    return false;
  }
  for (std::size_t i = 0; i < groups; ++i) {
    const re2::StringPiece& g = found[i + 1];
    // For `(a)|(b)` on "b" with two groups, the result is npos, npos, 0, 1. Groups asked for
    // beyond those in the pattern also come out as npos.
    if (g.data() == nullptr) {
      group_spans[2 * i] = std::string_view::npos;
      group_spans[2 * i + 1] = std::string_view::npos;
    } else {
      group_spans[2 * i] = static_cast<std::size_t>(g.data() - text.data());
      group_spans[2 * i + 1] = group_spans[2 * i] + g.size();
    }
  }
  return true;
}

int LiteralRegex::group_count() const { return impl_->re.NumberOfCapturingGroups(); }

std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // A NUL byte is spelled out as the four characters `\x00`, so the pattern holds no raw NUL.
    if (c == 0) {
      out += "\\x00";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c >= 0x80) {
      // Bytes from 0x80 up are copied as they are, since a backslash between them would break a
      // UTF-8 sequence.
      out.push_back(ch);
    } else {
      out.push_back('\\');
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace kelno::core::anon
