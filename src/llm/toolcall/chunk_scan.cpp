#include "llm/toolcall/chunk_scan.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

#include "core/text/unicode.hpp"

namespace kelno::llm::toolcall {
namespace {

constexpr std::size_t kDepthCap = 32;
constexpr std::size_t kKeyCap = 32;
constexpr std::size_t kNumberCap = 40;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `p`; -1 when they are not.
int hex4(std::string_view s, std::size_t p) {
  if (p + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_digit(s[p + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The length of the well-formed UTF-8 sequence at `p` (shortest form, no
// surrogate, at most U+10FFFF); 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t p) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[p + i]); };
  const auto cont = [&](std::size_t i) { return p + i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The bytes a string's scan must stop at: its closing quote, an escape,
// a control character (refused), and the first byte of a UTF-8 sequence
// (checked whole).
constexpr std::array<bool, 256> kNeedsLook = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = true;
  for (std::size_t c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

bool needs_look(char c) { return kNeedsLook[static_cast<unsigned char>(c)]; }

// Keys are a few bytes long: a plain loop settles them sooner than a call
// to the library's comparison.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string ScannedValue::text() const {
  if (!escaped) return std::string(raw);
  // The scan accepted every escape here, so each is one of those below.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto cp = static_cast<std::uint32_t>(hex4(raw, i + 1));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const auto low = static_cast<std::uint32_t>(hex4(raw, i + 3));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        core::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
  return out;
}

std::optional<std::uint64_t> ScannedValue::digits() const {
  if (kind != ScannedKind::Number || raw.empty() || raw.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

ChunkScan::ChunkScan(std::span<const std::string_view> paths, std::span<const std::size_t> varying) {
  for (std::size_t i : varying) {
    if (i < kMaxScanPaths) varying_ |= Mask{1} << i;
  }
  for (std::string_view p : paths) {
    if (count_ == kMaxScanPaths) break;
    Path& path = paths_[count_++];
    while (!p.empty() && p.front() == '/' && path.size < path.segments.size()) {
      p.remove_prefix(1);
      const std::size_t next = p.find('/');
      path.segments[path.size++] = p.substr(0, next);
      p = next == std::string_view::npos ? std::string_view{} : p.substr(next);
    }
  }
}

bool ChunkScan::scan(std::string_view text) {
  // Offsets are kept in 32 bits; no chunk comes near that.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  if (template_.kept && scan_like_template(text)) return true;
  if (!scan_whole(text)) return false;
  keep_template();
  return true;
}

bool ChunkScan::scan_whole(std::string_view text) {
  text_ = text;
  at_ = 0;
  for (auto& f : found_) f.reset();
  Mask all = 0;
  for (std::size_t i = 0; i < count_; ++i) all |= Mask{1} << i;
  skip_space();
  if (!value(0, all)) return false;
  skip_space();
  return at_ == text_.size();
}

// A chunk is kept as the template only when every varying path found a
// string there; the holes are those strings' bodies in text order.
void ChunkScan::keep_template() {
  template_.kept = false;
  if (varying_ == 0) return;
  const char* const base = text_.data();
  std::size_t holes = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (!(varying_ & (Mask{1} << i))) continue;
    const auto& f = found_[i];
    if (!f || f->kind != ScannedKind::String) return;
    const Hole h{static_cast<std::size_t>(f->raw.data() - base), static_cast<std::size_t>(f->raw.data() - base) + f->raw.size()};
    bool seen = false;
    for (std::size_t k = 0; k < holes; ++k) seen = seen || template_.holes[k].begin == h.begin;
    if (!seen) template_.holes[holes++] = h;
  }
  std::sort(template_.holes.begin(), template_.holes.begin() + static_cast<std::ptrdiff_t>(holes),
            [](const Hole& a, const Hole& b) { return a.begin < b.begin; });
  template_.hole_count = holes;
  for (std::size_t i = 0; i < count_; ++i) {
    FoundAt& at = template_.found[i];
    at = FoundAt{};
    if (const auto& f = found_[i]) {
      at = FoundAt{true, f->kind, f->escaped, static_cast<std::size_t>(f->raw.data() - base), f->raw.size()};
    }
  }
  template_.text.assign(text_);
  template_.kept = true;
}

// `text` equals the template outside its holes, and each hole holds a
// string the scan vouches for: then it is the template's value with those
// strings replaced, and every found value moves by the growth of the holes
// before it (and spans the growth of those inside it).
bool ChunkScan::scan_like_template(std::string_view text) {
  const std::string_view pattern = template_.text;
  std::array<std::ptrdiff_t, kMaxScanPaths> growth{};  // of each hole, new minus old length
  std::array<bool, kMaxScanPaths> hole_escaped{};
  text_ = text;
  std::size_t from = 0;  // in the template
  std::size_t to = 0;    // in the text
  for (std::size_t k = 0; k < template_.hole_count; ++k) {
    const Hole& h = template_.holes[k];
    const std::size_t same = h.begin - from;  // up to and with the opening quote
    if (text.size() - to < same || text.substr(to, same) != pattern.substr(from, same)) return false;
    to += same;
    at_ = to - 1;
    std::string_view raw;
    if (!string(raw, hole_escaped[k])) return false;
    growth[k] = static_cast<std::ptrdiff_t>(raw.size()) - static_cast<std::ptrdiff_t>(h.end - h.begin);
    from = h.end;
    to = at_ - 1;  // at the closing quote, as `from` is
  }
  if (text.substr(to) != pattern.substr(from)) return false;
  // A template offset moved past every hole that ends at or before it.
  const auto moved = [&](std::size_t offset) {
    auto out = static_cast<std::ptrdiff_t>(offset);
    for (std::size_t k = 0; k < template_.hole_count; ++k) {
      if (template_.holes[k].end <= offset) out += growth[k];
    }
    return static_cast<std::size_t>(out);
  };
  for (std::size_t i = 0; i < count_; ++i) {
    const FoundAt& f = template_.found[i];
    if (!f.present) {
      found_[i].reset();
      continue;
    }
    const std::size_t begin = moved(f.at);
    const std::size_t end = moved(f.at + f.size);
    bool escaped = f.escaped;
    for (std::size_t k = 0; k < template_.hole_count; ++k) {
      if (template_.holes[k].begin == f.at && f.kind == ScannedKind::String) escaped = hole_escaped[k];
    }
    found_[i] = ScannedValue{f.kind, text.substr(begin, end - begin), escaped};
  }
  return true;
}

ChunkScan::Mask ChunkScan::descend(Mask live, std::size_t depth, std::string_view segment) const {
  Mask out = 0;
  for (Mask rest = live; rest != 0; rest &= rest - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(rest));
    const Path& p = paths_[i];
    if (depth >= p.size) continue;
    const std::string_view want = p.segments[depth];
    if (want.size() == segment.size() && same_bytes(want.data(), segment.data(), want.size())) out |= Mask{1} << i;
  }
  return out;
}

void ChunkScan::record(Mask matched, std::size_t depth, ScannedKind kind, std::string_view raw, bool escaped) {
  for (std::size_t i = 0; i < count_; ++i) {
    if ((matched & (Mask{1} << i)) && paths_[i].size == depth) found_[i] = ScannedValue{kind, raw, escaped};
  }
}

// `live`: the paths this value lies on; those ending here are recorded.
bool ChunkScan::value(std::size_t depth, Mask live) {
  if (at_ >= text_.size()) return false;
  const std::size_t start = at_;
  const char c = text_[at_];
  ScannedKind kind;
  std::string_view raw;
  bool escaped = false;
  if (c == '{') {
    if (!object(depth, live)) return false;
    kind = ScannedKind::Object;
  } else if (c == '[') {
    if (!array(depth, live)) return false;
    kind = ScannedKind::Array;
  } else if (c == '"') {
    if (!string(raw, escaped)) return false;
    kind = ScannedKind::String;
  } else if (c == 't' || c == 'f') {
    if (!literal(c == 't' ? "true" : "false")) return false;
    kind = ScannedKind::Boolean;
  } else if (c == 'n') {
    if (!literal("null")) return false;
    kind = ScannedKind::Null;
  } else {
    if (!number()) return false;
    kind = ScannedKind::Number;
  }
  if (kind != ScannedKind::String) raw = text_.substr(start, at_ - start);
  if (live) record(live, depth, kind, raw, escaped);
  return true;
}

bool ChunkScan::object(std::size_t depth, Mask live) {
  if (depth >= kDepthCap) return false;
  ++at_;  // {
  // The keys seen so far, as offsets into the text. Left uninitialised on
  // purpose: only the first `n` are ever read, and clearing the whole array
  // for every object cost more than scanning a small chunk.
  struct KeySpan {
    std::uint32_t at;
    std::uint32_t size;
  };
  std::array<KeySpan, kKeyCap> keys;
  std::size_t n = 0;
  skip_space();
  if (at_ < text_.size() && text_[at_] == '}') {
    ++at_;
    return true;
  }
  while (true) {
    if (at_ >= text_.size() || text_[at_] != '"') return false;
    std::string_view key;
    bool escaped = false;
    if (!string(key, escaped) || escaped) return false;
    if (n == kKeyCap) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i].size == key.size() && same_bytes(text_.data() + keys[i].at, key.data(), key.size())) return false;
    }
    keys[n++] = KeySpan{static_cast<std::uint32_t>(key.data() - text_.data()), static_cast<std::uint32_t>(key.size())};
    skip_space();
    if (at_ >= text_.size() || text_[at_] != ':') return false;
    ++at_;
    skip_space();
    if (!value(depth + 1, descend(live, depth, key))) return false;
    skip_space();
    if (at_ >= text_.size()) return false;
    if (text_[at_] == '}') {
      ++at_;
      return true;
    }
    if (text_[at_] != ',') return false;
    ++at_;
    skip_space();
  }
}

bool ChunkScan::array(std::size_t depth, Mask live) {
  if (depth >= kDepthCap) return false;
  ++at_;  // [
  skip_space();
  if (at_ < text_.size() && text_[at_] == ']') {
    ++at_;
    return true;
  }
  for (std::size_t index = 0;; ++index) {
    Mask inner = 0;
    if (live) {
      char digits[24];
      const auto written = std::to_chars(digits, digits + sizeof digits, index);
      inner = descend(live, depth, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
    }
    if (!value(depth + 1, inner)) return false;
    skip_space();
    if (at_ >= text_.size()) return false;
    if (text_[at_] == ']') {
      ++at_;
      return true;
    }
    if (text_[at_] != ',') return false;
    ++at_;
    skip_space();
  }
}

bool ChunkScan::string(std::string_view& raw, bool& escaped) {
  ++at_;  // "
  const std::size_t start = at_;
  escaped = false;
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  while (at_ < size) {
    // Most bytes of a chunk's strings are plain: step over them in a
    // tight loop of locals, stopping at the first that needs a look.
    std::size_t i = at_;
    while (i < size && !needs_look(data[i])) ++i;
    at_ = i;
    if (at_ >= size) break;
    const auto c = static_cast<unsigned char>(data[at_]);
    if (c == '"') {
      raw = text_.substr(start, at_ - start);
      ++at_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      escaped = true;
      if (at_ + 1 >= size) return false;
      const char e = data[at_ + 1];
      if (e == 'u') {
        const int cp = hex4(text_, at_ + 2);
        if (cp <= 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        at_ += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_ + 1 >= size || data[at_] != '\\' || data[at_ + 1] != 'u') return false;
          const int low = hex4(text_, at_ + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          at_ += 6;
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
      at_ += 2;
      continue;
    }
    const std::size_t len = utf8_length(text_, at_);
    if (len == 0) return false;
    at_ += len;
  }
  return false;
}

bool ChunkScan::number() {
  const std::size_t start = at_;
  if (text_[at_] == '-') ++at_;
  if (at_ >= text_.size()) return false;
  if (text_[at_] == '0') {
    ++at_;
  } else if (text_[at_] >= '1' && text_[at_] <= '9') {
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
  } else {
    return false;
  }
  if (at_ < text_.size() && text_[at_] == '.') {
    ++at_;
    const std::size_t frac = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == frac) return false;
  }
  // An exponent may leave the range of a double; the reader says so.
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) return false;
  return at_ - start <= kNumberCap;
}

bool ChunkScan::literal(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) return false;
  at_ += word.size();
  return true;
}

}  // namespace kelno::llm::toolcall
