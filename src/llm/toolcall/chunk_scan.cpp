#include "llm/toolcall/chunk_scan.hpp"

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

ChunkScan::ChunkScan(std::span<const std::string_view> paths) {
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

void ChunkScan::skip_space() {
  while (at_ < text_.size()) {
    const char c = text_[at_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++at_;
  }
}

ChunkScan::Mask ChunkScan::descend(Mask live, std::size_t depth, std::string_view segment) const {
  Mask out = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (!(live & (Mask{1} << i))) continue;
    const Path& p = paths_[i];
    if (depth < p.size && p.segments[depth] == segment) out |= Mask{1} << i;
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
  std::array<std::string_view, kKeyCap> keys{};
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
      if (keys[i] == key) return false;
    }
    keys[n++] = key;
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
    const Mask inner = live ? descend(live, depth, std::to_string(index)) : 0;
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
  while (at_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      raw = text_.substr(start, at_ - start);
      ++at_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      escaped = true;
      if (at_ + 1 >= text_.size()) return false;
      const char e = text_[at_ + 1];
      if (e == 'u') {
        const int cp = hex4(text_, at_ + 2);
        if (cp <= 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        at_ += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_ + 1 >= text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') return false;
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
    if (c < 0x80) {
      ++at_;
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
