#pragma once
// A check of one streamed chunk that reads the few members an accumulator
// needs without building its value tree: a streamed reply is tens of
// thousands of small chunks, and building a tree for each dominates
// accumulating them.
//
// The scan vouches only for plain texts: every byte is checked as the
// strict reader would, and a text it cannot be sure of (an escaped or
// repeated key, an exponent, a long number, a \u escape it does not
// decode, deep nesting) is declined, never misread. A declined text is
// read by the ordinary reader, which gives the same answer or its error.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelno::llm::toolcall {

enum class ScannedKind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

struct ScannedValue {
  ScannedKind kind = ScannedKind::Null;
  // A string's bytes between its quotes (still escaped); any other
  // value's text.
  std::string_view raw;
  bool escaped = false;  // the string holds an escape

  // The string's text.
  std::string text() const;
  // Whether the string's text is `s` (without decoding a plain one).
  bool is(std::string_view s) const { return escaped ? text() == s : raw == s; }
  // A number of decimal digits only, as an unsigned count.
  std::optional<std::uint64_t> digits() const;
};

inline constexpr std::size_t kMaxScanPaths = 6;

// Paths are JSON pointers ("/choices/0/delta/content"), at most
// kMaxScanPaths of them, without escaped segments.
//
// `varying` names paths whose strings change from one chunk to the next
// while the rest of a chunk stays byte for byte the same, as a streamed
// reply's deltas do. After a chunk is scanned whole it is kept as a
// template; a later chunk that equals it outside those strings is checked
// by comparing the equal parts and scanning just the strings. Replacing
// one valid string by another leaves the value's structure as it was, so
// both ways vouch for the same texts and find the same values.
class ChunkScan {
 public:
  explicit ChunkScan(std::span<const std::string_view> paths, std::span<const std::size_t> varying = {});

  // True when `text` is one JSON value the scan vouches for; then found(i)
  // is the value at path i, when the text has one.
  bool scan(std::string_view text);
  const std::optional<ScannedValue>& found(std::size_t i) const { return found_[i]; }

 private:
  // A value found in the template, as offsets into its text.
  struct FoundAt {
    bool present = false;
    ScannedKind kind = ScannedKind::Null;
    bool escaped = false;
    std::size_t at = 0;
    std::size_t size = 0;
  };
  // A varying string's body in the template: [begin, end), end at its
  // closing quote.
  struct Hole {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct Template {
    bool kept = false;
    std::string text;
    std::array<Hole, kMaxScanPaths> holes{};
    std::size_t hole_count = 0;
    std::array<FoundAt, kMaxScanPaths> found{};
  };

  bool scan_whole(std::string_view text);
  bool scan_like_template(std::string_view text);
  void keep_template();

  struct Path {
    std::array<std::string_view, 8> segments{};
    std::size_t size = 0;
  };
  using Mask = std::uint32_t;

  bool value(std::size_t depth, Mask live);
  bool object(std::size_t depth, Mask live);
  bool array(std::size_t depth, Mask live);
  bool string(std::string_view& raw, bool& escaped);
  bool number();
  bool literal(std::string_view word);
  // Inline: it runs between every two tokens, and mostly finds no space.
  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }
  // Paths of `live` whose segment at `depth` is `segment`.
  Mask descend(Mask live, std::size_t depth, std::string_view segment) const;
  void record(Mask matched, std::size_t depth, ScannedKind kind, std::string_view raw, bool escaped);

  std::array<Path, kMaxScanPaths> paths_{};
  std::size_t count_ = 0;
  Mask varying_ = 0;
  Template template_;
  std::array<std::optional<ScannedValue>, kMaxScanPaths> found_{};
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace kelno::llm::toolcall
