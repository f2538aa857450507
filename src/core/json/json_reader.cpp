/*
 * Turns JSON text into values, either one typed piece at a time or as a whole tree. The cursor
 * keeps two pieces of state: pos_, the next unread byte, and open_, a stack with the state of each
 * array and object not yet closed. Typed reads go through peek_kind to pick a path by the first
 * byte, then consume the value. Containers are walked by begin_array or begin_object, then
 * next_element or next_key until they report the end, with one value read after each positive
 * answer. read_tree builds its trees from the same steps, and TreeOps adapts it to each tree type.
 * An error leaves pos_ and open_ where the read stopped.
 */
#include "core/json/json_reader.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/json/json_extract.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {

// The four whitespace bytes of the JSON grammar; std::isspace would also accept vertical tab and
// form feed.
bool is_json_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-digit so that the caller can tell it from the digit zero.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at text[pos] (lead byte >= 0x80),
// or 0 when it is ill-formed: overlong forms, surrogates and code points past
// U+10FFFF are refused.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  std::size_t len = 0;
  // The allowed range of the second byte, narrowed for four lead bytes. With E0 a second byte
  // below A0 would be overlong, with ED one above 9F a surrogate; F0 and F4 bound the four-byte
  // forms the same way, so F4 90 is refused as past U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a sequence cut
  // short by the end of the text.
  if (pos + len > text.size()) return 0;
  if (at(pos + 1) < lo || at(pos + 1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (at(pos + i) < 0x80 || at(pos + i) > 0xBF) return 0;
  }
  return len;
}

// The length of the run at text[pos] free of the bytes that end a string's
// plain run: a quote, a backslash, a control byte or a non-ASCII byte.
// Eight bytes are tested at once while they are all plain (the tests below
// answer exactly whether any byte of the word is one of them), the rest one
// by one.
std::size_t plain_run(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Subtracting one from a zero byte borrows and sets its top bit, while ~w drops the bytes whose
  // top bit was already set.
  const auto has_zero_byte = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
  std::size_t run = pos;
  while (run + 8 <= text.size()) {
    // Copied with memcpy because the text need not be aligned for a 64-bit read. Byte order does
    // not matter, since the word is only asked whether it holds a special byte, not where.
    std::uint64_t w;
    std::memcpy(&w, text.data() + run, 8);
    // The four tests cover a non-ASCII byte, a control byte below 0x20, a quote and a backslash.
    // The XOR turns the byte sought into zero, so 0x22 ^ 0x22 is caught by has_zero_byte.
    const bool special = (w & kHighs) != 0 || ((w - 0x20 * kOnes) & ~w & kHighs) != 0 ||
                         has_zero_byte(w ^ (0x22 * kOnes)) || has_zero_byte(w ^ (0x5C * kOnes));
    if (special) break;
    run += 8;
  }
  // Finds the exact stop inside a word that held a special byte, and also covers a tail shorter
  // than eight bytes.
  while (run < text.size()) {
    const auto b = static_cast<unsigned char>(text[run]);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
    ++run;
  }
  return run - pos;
}

// A value tree under construction: nlohmann trees or the capture.
template <class Tree>
struct TreeOps;

// Where a key goes in an object under construction, found before the
// member is read (a repeated key is refused before its value is), and
// reused to put the member in.
template <class Tree>
struct KeySlot {
  // Whether the key is already in the object; read_tree checks it when duplicates are refused.
  bool present = false;
};

// Operations shared by both nlohmann trees. TreeOps<Json> hides slot and put with versions of its
// own, while the ordered tree uses these as they are.
template <class T>
struct NlohmannOps {
  static T null() { return T(nullptr); }
  static T boolean(bool v) { return T(v); }
  static T number(const JsonNumber& n) {
    // The visit passes each alternative on with its own type, so unsigned, signed and floating
    // numbers stay distinct in the tree.
    return std::visit([](auto v) { return T(v); }, n);
  }
  static T string(std::string v) { return T(std::move(v)); }
  static T array() { return T::array(); }
  static void push(T& array, T element) { array.push_back(std::move(element)); }
  static T object() { return T::object(); }
  static KeySlot<T> slot(const T& object, const std::string& key) { return {object.contains(key)}; }
  static void put(T& object, const KeySlot<T>&, std::string key, T member) {
    // Adds the member or overwrites the one there, which gives the last value of a repeated key.
    // In the ordered tree the key keeps its first place: a, b, a comes out as a, b.
    object[std::move(key)] = std::move(member);
  }
};

// A sorted map's members: one search per key, its place kept as a hint.
template <>
struct KeySlot<Json> {
  bool present = false;
  // The first member whose key is not less than the searched one: the member itself when present,
  // else the place to insert before. It stays valid only while the object is not changed between
  // slot and put.
  Json::object_t::iterator at;
};

template <>
struct TreeOps<Json> : NlohmannOps<Json> {
  static KeySlot<Json> slot(Json& object, const std::string& key) {
    auto& members = object.get_ref<Json::object_t&>();
    const auto at = members.lower_bound(key);
    // With members a and c, key b lands on c: not present, and b later goes in just before c. The
    // end check must come first, as end() cannot be dereferenced.
    return {at != members.end() && at->first == key, at};
  }
  static void put(Json& object, const KeySlot<Json>& slot, std::string key, Json member) {
    if (slot.present) {
      slot.at->second = std::move(member);
      return;
    }
    // An exact hint makes the insertion amortized constant, so the key is searched for once rather
    // than twice.
    object.get_ref<Json::object_t&>().emplace_hint(slot.at, std::move(key), std::move(member));
  }
};
// This tree keeps its members in insertion order, so there is no sorted place to remember and each
// key lookup is a linear scan.
template <>
struct TreeOps<OrderedJson> : NlohmannOps<OrderedJson> {};

// The capture keeps its members as a plain list, so repeated keys all survive in text order.
// Whoever reads it decides about them, for example through find_unique_member.
template <>
struct TreeOps<BufferedJson> {
  static BufferedJson null() { return {}; }
  static BufferedJson boolean(bool v) { return BufferedJson::boolean(v); }
  static BufferedJson number(const JsonNumber& n) {
    return BufferedJson(std::visit([](auto v) { return BufferedJson::Storage(v); }, n));
  }
  static BufferedJson string(std::string v) { return BufferedJson::string(std::move(v)); }
  static BufferedJson array() { return BufferedJson::array({}); }
  static void push(BufferedJson& array, BufferedJson element) {
    std::get<BufferedJson::Array>(array.storage()).push_back(std::move(element));
  }
  static BufferedJson object() { return BufferedJson::object({}); }
  // Reports no key as present, so the duplicate refusal in read_tree cannot trigger for a capture
  // and no search is made.
  static KeySlot<BufferedJson> slot(const BufferedJson&, const std::string&) { return {}; }
  static void put(BufferedJson& object, const KeySlot<BufferedJson>&, std::string key, BufferedJson member) {
    std::get<BufferedJson::Object>(object.storage()).emplace_back(std::move(key), std::move(member));
  }
};

}  // namespace

// --- positions --------------------------------------------------------------

JsonPosition JsonCursor::position_of(std::size_t index) const {
  // Rescans the text from the start, so the cost grows with the index; the reading path keeps no
  // line count for it. Columns count bytes, not characters, and restart at each newline: in "a",
  // newline, "bc", index 3 is one line down at column 1.
  JsonPosition p;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

JsonPosition JsonCursor::position() const { return position_of(pos_); }
// Counts the peeked byte as if it had been consumed, so an error names the offending byte itself.
// At the end of the text there is no such byte, and the clamp keeps the index at the size.
JsonPosition JsonCursor::next_position() const { return position_of(std::min(pos_ + 1, text_.size())); }
JsonError JsonCursor::error_at_next(std::string message) const { return JsonError(std::move(message), next_position()); }
// For errors found after the offending byte was consumed; position() already covers it. Using
// error_at_next there would point one byte too far.
JsonError JsonCursor::error_at_last(std::string message) const { return JsonError(std::move(message), position()); }
JsonError JsonCursor::locate(JsonError error) const { return std::move(error).with_position_if_missing(position()); }

// --- bytes ------------------------------------------------------------------

void JsonCursor::skip_white() {
  while (pos_ < text_.size() && is_json_white(text_[pos_])) ++pos_;
}

// Consumes leading whitespace but not the byte returned, so calling it again gives the same
// answer. Empty means the end of the text.
std::optional<char> JsonCursor::peek() {
  skip_white();
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// Judges by the first byte alone and validates nothing after it: "nope" counts as Null here and is
// refused later by parse_ident.
JsonResult<JsonKind> JsonCursor::peek_kind() {
  const auto c = peek();
  if (!c) return std::unexpected(error_at_next("EOF while parsing a value"));
  switch (*c) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Boolean;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    default:
      if (*c == '-' || is_digit(*c)) return JsonKind::Number;
      return std::unexpected(error_at_next("expected value"));
  }
}

// Takes the literal without its first letter, which the caller has consumed. It does not look past
// the literal: in "nullx" the x is left for the next step, such as finish, to refuse.
JsonResult<void> JsonCursor::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_at_last("EOF while parsing a value"));
    const char c = text_[pos_++];
    if (c != expected) return std::unexpected(error_at_last("expected ident"));
  }
  return {};
}

// After the opening quote; consumes the closing one.
JsonResult<std::string> JsonCursor::parse_string_body() {
  // Each round copies one plain run in bulk, then handles the single thing that stopped it: the
  // end of the text, a UTF-8 sequence, the closing quote, a control byte or an escape.
  std::string out;
  const auto read_hex4 = [this]() -> JsonResult<char32_t> {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return std::unexpected(error_at_last("EOF while parsing a string"));
      const int h = hex_value(text_[pos_++]);
      if (h < 0) return std::unexpected(error_at_last("invalid escape"));
      v = (v << 4) | static_cast<char32_t>(h);
    }
    return v;
  };
  while (true) {
    const std::size_t run = pos_ + plain_run(text_, pos_);
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return std::unexpected(error_at_last("EOF while parsing a string"));
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b >= 0x80) {
      const std::size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) {
        // Steps onto the bad lead byte so that the reported position includes it.
        ++pos_;
        return std::unexpected(error_at_last("invalid unicode code point"));
      }
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    // The byte is consumed before it is judged, which is what error_at_last expects below.
    ++pos_;
    if (b == '"') return out;
    if (b < 0x20) {
      return std::unexpected(error_at_last("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A backslash.
    if (pos_ >= text_.size()) return std::unexpected(error_at_last("EOF while parsing a string"));
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto first = read_hex4();
        if (!first) return std::unexpected(std::move(first).error());
        char32_t cp = *first;
        // A low surrogate may only appear as the second half of a pair, so it is refused when it
        // comes first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (const char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return std::unexpected(error_at_last("EOF while parsing a string"));
            if (text_[pos_++] != want) {
              return std::unexpected(error_at_last("unexpected end of hex escape"));
            }
          }
          auto second = read_hex4();
          if (!second) return std::unexpected(std::move(second).error());
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
          }
          // Each half carries ten bits. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which
          // is 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error_at_last("invalid escape"));
    }
  }
}

// At '-' or a digit. Grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
JsonResult<JsonNumber> JsonCursor::parse_number() {
  // Walks the grammar by hand to find the token's end and only then converts it, since
  // std::from_chars on its own would accept a prefix and leave the rest unread.
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  const auto at_digit = [this] { return pos_ < text_.size() && is_digit(text_[pos_]); };
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
    if (pos_ < text_.size()) ++pos_;
    return std::unexpected(error_at_last("invalid number"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
    // A zero may only stand alone before the point or exponent: 0 and 0.5 pass, 01 is refused.
    if (at_digit()) return std::unexpected(error_at_next("invalid number"));
  } else {
    while (at_digit()) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!at_digit()) {
      return std::unexpected(
          error_at_next(pos_ < text_.size() ? "invalid number" : "EOF while parsing a value"));
    }
    while (at_digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_at_last("EOF while parsing a value"));
    if (!at_digit()) {
      ++pos_;
      return std::unexpected(error_at_last("invalid number"));
    }
    while (at_digit()) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // Non-negative integers become unsigned and negative ones signed, so 5 is held as uint64 and -5
  // as int64. 18446744073709551615 still fits; one more fails the conversion and falls through to
  // the double below.
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc{}) return JsonNumber(u);
    } else {
      std::int64_t i = 0;
      // "-0" is not a negative integer: it stays the float negative zero.
      if (std::from_chars(first, last, i).ec == std::errc{} && i != 0) return JsonNumber(i);
    }
  }
  // Fractions, exponents and integers past 64 bits read as the nearest double.
  double d = 0;
  const auto res = std::from_chars(first, last, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused. Out of range means the
    // value is far from 1 in magnitude, so the sign of its decimal exponent
    // (first significant digit's place plus the written exponent) tells which.
    const std::string_view num(first, static_cast<std::size_t>(last - first));
    // Without an exponent, find_first_of gives npos, which min turns into the length, so the scan
    // below covers the whole token.
    const std::size_t e_at = std::min(num.find_first_of("eE"), num.size());
    long long exponent = 0;
    if (e_at < num.size()) {
      std::size_t p = e_at + 1;
      const bool neg_exp = num[p] == '-';
      // std::from_chars does not accept a plus sign. The minus is skipped too, so that the cap
      // below applies to the magnitude, and is put back afterwards.
      if (num[p] == '+' || num[p] == '-') ++p;
      // Any written exponent past 2^40 (or past 64 bits) is far beyond the
      // places a text can hold, and capping it keeps the sum below exact.
      constexpr long long kFar = 1LL << 40;
      if (std::from_chars(num.data() + p, num.data() + num.size(), exponent).ec != std::errc{} || exponent > kFar) {
        exponent = kFar;
      }
      if (neg_exp) exponent = -exponent;
    }
    long long place = 0;  // digits from the first significant one to the point
    bool in_fraction = false;
    bool found = false;
    // Finds place such that the digits read as 0.ddd times ten to that place: 123 gives 3, 0.001
    // gives -2. The leading minus is skipped because it is not a digit.
    for (std::size_t i = negative ? 1 : 0; i < e_at && !found; ++i) {
      if (num[i] == '.') {
        in_fraction = true;
        place = 0;
        continue;
      }
      if (num[i] != '0') {
        found = true;
        place = in_fraction ? place : 0;
        if (!in_fraction) {
          // Count the remaining integer digits, this one included.
          place = 1;
          for (std::size_t k = i + 1; k < e_at && num[k] != '.'; ++k) ++place;
        }
      } else if (in_fraction) {
        --place;
      }
    }
    // For 123e400 the sum is 3 + 400, so the number is refused as too large. For 0.001e-400 it is
    // -2 - 400, so it reads as zero with its sign kept.
    if (place + exponent > 0) return std::unexpected(error_at_last("number out of range"));
    return JsonNumber(negative ? -0.0 : 0.0);
  }
  // Also refuses an infinity that came without an out-of-range code, so no number read here is
  // infinite.
  if (std::isinf(d)) return std::unexpected(error_at_last("number out of range"));
  return JsonNumber(d);
}

// --- typed reads --------------------------------------------------------------

JsonError JsonCursor::invalid_type_here(std::string_view expected) {
  // Scalars are consumed to describe them, which puts the position after the value. A malformed
  // one returns its own syntax error instead of a type mismatch.
  auto kind = peek_kind();
  if (!kind) return std::move(kind).error();
  std::string found;
  switch (*kind) {
    case JsonKind::Null: {
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      found = "null";
      break;
    }
    case JsonKind::Boolean: {
      const bool value = text_[pos_++] == 't';
      if (auto r = parse_ident(value ? "rue" : "alse"); !r) return std::move(r).error();
      found = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case JsonKind::Number: {
      auto n = parse_number();
      if (!n) return std::move(n).error();
      found = describe_json(*n);
      break;
    }
    case JsonKind::String: {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return std::move(s).error();
      found = describe_json_string(*s);
      break;
    }
    // Arrays and objects are named from the bracket alone and not entered, so the cursor and the
    // position stay before it.
    case JsonKind::Array: found = "sequence"; break;
    case JsonKind::Object: found = "map"; break;
  }
  return locate(invalid_type(found, expected));
}

JsonResult<std::string> JsonCursor::read_string(std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != JsonKind::String) return std::unexpected(invalid_type_here(expected));
  ++pos_;
  return parse_string_body();
}

JsonResult<bool> JsonCursor::read_bool(std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != JsonKind::Boolean) return std::unexpected(invalid_type_here(expected));
  const bool value = text_[pos_++] == 't';
  if (auto r = parse_ident(value ? "rue" : "alse"); !r) return std::unexpected(std::move(r).error());
  return value;
}

JsonResult<JsonNumber> JsonCursor::read_number(std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != JsonKind::Number) return std::unexpected(invalid_type_here(expected));
  return parse_number();
}

// False leaves the cursor at the start of the value, ready for any other read; true means the null
// was consumed. This suits optional values, where a failed typed read would already have consumed
// the scalar.
JsonResult<bool> JsonCursor::read_null_if_present() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != JsonKind::Null) return false;
  ++pos_;
  if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r).error());
  return true;
}

// --- containers ---------------------------------------------------------------

JsonResult<void> JsonCursor::open(Container kind) {
  // The budget counts every array and object open at once, this one included.
  if (open_.size() + 1 >= kDepthLimit) return std::unexpected(error_at_next("recursion limit exceeded"));
  // At most kDepthLimit - 1 containers can be open together. This also bounds the recursion of
  // read_tree, which goes one call deeper per container, so the check must come before anything is
  // entered.
  open_.push_back(kind);
  ++pos_;
  return {};
}

JsonResult<void> JsonCursor::begin_array(std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != JsonKind::Array) return std::unexpected(invalid_type_here(expected));
  return open(Container::ArrayFirst);
}

JsonResult<bool> JsonCursor::next_element() {
  assert(!open_.empty() && (open_.back() == Container::ArrayFirst || open_.back() == Container::Array));
  const auto c = peek();
  // An empty optional never equals a character, so this test may come before the one for the end
  // of the text.
  if (c == ']') {
    ++pos_;
    open_.pop_back();
    return false;
  }
  if (!c) return std::unexpected(error_at_next("EOF while parsing a list"));
  // The first element has no comma before it. Its first byte is not checked here, so for "[,1]"
  // the element read reports the comma as no value.
  if (open_.back() == Container::ArrayFirst) {
    open_.back() = Container::Array;
    return true;
  }
  if (*c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
  ++pos_;
  const auto after = peek();
  if (!after) return std::unexpected(error_at_next("EOF while parsing a value"));
  // The cursor has passed the comma, so a bracket here means "[1,]". True leaves the cursor at the
  // element, which the caller must read completely before the next call.
  if (*after == ']') return std::unexpected(error_at_next("trailing comma"));
  return true;
}

JsonResult<void> JsonCursor::begin_object(std::string_view expected) {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind != JsonKind::Object) return std::unexpected(invalid_type_here(expected));
  return open(Container::ObjectFirst);
}

// Returns the key with its colon consumed, leaving the cursor before the member's value; the
// caller must read that value before asking for the next key. An empty optional, distinct from an
// empty key, means the object closed.
JsonResult<std::optional<std::string>> JsonCursor::next_key() {
  assert(!open_.empty() && (open_.back() == Container::ObjectFirst || open_.back() == Container::Object));
  auto c = peek();
  if (c == '}') {
    ++pos_;
    open_.pop_back();
    return std::optional<std::string>();
  }
  if (!c) return std::unexpected(error_at_next("EOF while parsing an object"));
  if (open_.back() == Container::ObjectFirst) {
    open_.back() = Container::Object;
  } else {
    if (*c != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
    ++pos_;
    // Peeks again so that the checks below, including the one for the opening quote, see the byte
    // after the comma.
    c = peek();
    if (!c) return std::unexpected(error_at_next("EOF while parsing a value"));
    if (*c == '}') return std::unexpected(error_at_next("trailing comma"));
  }
  if (*c != '"') return std::unexpected(error_at_next("key must be a string"));
  ++pos_;
  auto key = parse_string_body();
  if (!key) return std::unexpected(std::move(key).error());
  const auto colon = peek();
  if (!colon) return std::unexpected(error_at_next("EOF while parsing an object"));
  if (*colon != ':') return std::unexpected(error_at_next("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

// To be called once the top-level value is read: whitespace may follow it, but a second value may
// not.
JsonResult<void> JsonCursor::finish() {
  skip_white();
  if (pos_ < text_.size()) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

// --- whole values -------------------------------------------------------------

template <class Tree>
JsonResult<Tree> JsonCursor::read_tree(DuplicateKeys duplicates) {
  using Ops = TreeOps<Tree>;
  // Recurses for each element and member and builds bottom-up, so a failure at any depth drops the
  // partial trees and returns the innermost error unchanged.
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  switch (*kind) {
    case JsonKind::Null: {
      ++pos_;
      if (auto r = parse_ident("ull"); !r) return std::unexpected(std::move(r).error());
      return Ops::null();
    }
    case JsonKind::Boolean: {
      const bool value = text_[pos_++] == 't';
      if (auto r = parse_ident(value ? "rue" : "alse"); !r) return std::unexpected(std::move(r).error());
      return Ops::boolean(value);
    }
    case JsonKind::Number: {
      auto n = parse_number();
      if (!n) return std::unexpected(std::move(n).error());
      return Ops::number(*n);
    }
    case JsonKind::String: {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return std::unexpected(std::move(s).error());
      return Ops::string(std::move(*s));
    }
    case JsonKind::Array: {
      // Calls open directly, as begin_array would only check the kind again.
      if (auto r = open(Container::ArrayFirst); !r) return std::unexpected(std::move(r).error());
      Tree out = Ops::array();
      while (true) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more).error());
        if (!*more) break;
        auto element = read_tree<Tree>(duplicates);
        if (!element) return element;
        Ops::push(out, std::move(*element));
      }
      return out;
    }
    case JsonKind::Object: {
      if (auto r = open(Container::ObjectFirst); !r) return std::unexpected(std::move(r).error());
      Tree out = Ops::object();
      while (true) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key).error());
        if (!*key) break;
        // Taken before the value is read, so a refused duplicate is reported just after its colon
        // and its value is never parsed.
        const auto slot = Ops::slot(out, **key);
        if (duplicates == DuplicateKeys::Refuse && slot.present) {
          return std::unexpected(locate(duplicate_field(**key)));
        }
        auto member = read_tree<Tree>(duplicates);
        if (!member) return member;
        // The slot still fits because the recursive read built a separate tree and left this
        // object alone.
        Ops::put(out, slot, std::move(**key), std::move(*member));
      }
      return out;
    }
  }
  // Not reached in practice: peek_kind yields only the six kinds handled above, and each of their
  // cases returns.
  return Ops::null();
}

JsonResult<Json> JsonCursor::read_value(DuplicateKeys duplicates) { return read_tree<Json>(duplicates); }
JsonResult<OrderedJson> JsonCursor::read_ordered_value(DuplicateKeys duplicates) {
  return read_tree<OrderedJson>(duplicates);
}
// The duplicate policy has no effect here, since a capture keeps each repeat.
JsonResult<BufferedJson> JsonCursor::read_buffered() { return read_tree<BufferedJson>(DuplicateKeys::KeepLast); }

// Reads the value in full and discards it, so skipped content must still be well-formed JSON, and
// skipping costs the memory of a capture.
JsonResult<void> JsonCursor::skip_value() {
  auto v = read_buffered();
  if (!v) return std::unexpected(std::move(v).error());
  return {};
}

// --- whole texts --------------------------------------------------------------

namespace {

// Shared by the three whole-text entry points. Only after read succeeds is finish called, so an
// error inside the value is reported ahead of trailing characters, and an empty text fails as a
// missing value.
template <class Tree, class Read>
JsonResult<Tree> parse_whole(std::string_view text, Read read) {
  JsonCursor cursor(text);
  auto value = read(cursor);
  if (!value) return value;
  if (auto end = cursor.finish(); !end) return std::unexpected(std::move(end).error());
  return value;
}

}  // namespace

JsonResult<Json> parse_json(std::string_view text, DuplicateKeys duplicates) {
  return parse_whole<Json>(text, [&](JsonCursor& c) { return c.read_value(duplicates); });
}

JsonResult<OrderedJson> parse_ordered_json(std::string_view text, DuplicateKeys duplicates) {
  return parse_whole<OrderedJson>(text, [&](JsonCursor& c) { return c.read_ordered_value(duplicates); });
}

JsonResult<BufferedJson> parse_buffered(std::string_view text) {
  return parse_whole<BufferedJson>(text, [](JsonCursor& c) { return c.read_buffered(); });
}

}  // namespace kelno::core
