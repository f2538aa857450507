// Rendering grains for the model and reading its citations back.
#include "loop/engine/discovery/evidence.hpp"

#include <cctype>

#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::loop {
namespace {

// Renders grains as short text for the model, collects them in an EvidenceBundle and maps the
// model's citations back to grain hashes. push_evidence is the way in: it renders, cuts and
// numbers a grain, and records its hash in seen. resolve_citation later works from that set and
// from id_map, so it can only name grains that were in the bundle. The text helpers count decoded
// characters, not bytes.
constexpr std::size_t kClaimChars = 200;

// Returns null for a missing or non-string field; otherwise the pointer refers into the grain and
// lasts no longer than it.
const std::string* string_field(const GrainRecord& grain, std::string_view key) {
  const auto it = grain.fields.find(key);
  if (it == grain.fields.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool is_error_true(const GrainRecord& grain) {
  const auto it = grain.fields.find("is_error");
  return it != grain.fields.end() && it->is_boolean() && it->get<bool>();
}

std::string render_tool(const GrainRecord& grain, std::string_view name) {
  std::string input;
  // Structured input is dumped as JSON and text is added as is; an empty string or another type is
  // left out. A failed call may read: tool grep input={"q":"x"} error: no match.
  if (const auto it = grain.fields.find("input"); it != grain.fields.end()) {
    if (it->is_array() || it->is_object()) {
      input = " input=" + it->dump();
    } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
      input = " input=" + it->get<std::string>();
    }
  }
  std::string out = "tool ";
  out.append(name).append(input).append(is_error_true(grain) ? " error: " : " ok: ");
  out.append(grain.tool_content().value_or(""));
  return out;
}

std::string render_plain(const GrainRecord& grain, EvidenceAttribution attribution) {
  const std::string* plain = nullptr;
  // The order is the priority: the first non-empty string wins, so object is used only when the
  // other four give nothing.
  for (std::string_view key : {"content", "body", "text", "summary", "object"}) {
    const std::string* v = string_field(grain, key);
    if (v != nullptr && !v->empty()) {
      plain = v;
      break;
    }
  }
  if (plain == nullptr) return {};
  const std::string* observer = string_field(grain, "observer_id");
  if (attribution == EvidenceAttribution::Anonymous || observer == nullptr || observer->empty()) return *plain;
  const std::string* type = string_field(grain, "observer_type");
  std::string out = *observer;
  // With observer u1 of type human, subject billing and text "invoices are late", the result is
  // "u1 (a person) said of billing: invoices are late". Other observer types read "observed".
  out += type != nullptr && *type == "human" ? " (a person) said" : " observed";
  if (const std::string* subject = string_field(grain, "subject"); subject != nullptr && !subject->empty())
    out.append(" of ").append(*subject);
  out.append(": ").append(*plain);
  return out;
}

std::string render_evidence(const GrainRecord& grain, EvidenceAttribution attribution) {
  const std::string* s = string_field(grain, "subject");
  const std::string* r = string_field(grain, "relation");
  const std::string* o = string_field(grain, "object");
  // A full triple comes first, so a grain that has one is rendered without its observer, whatever
  // the attribution.
  if (s != nullptr && r != nullptr && o != nullptr) return *s + " " + *r + " " + *o;
  if (const auto name = grain.tool_name()) return render_tool(grain, *name);
  return render_plain(grain, attribution);
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Cuts between decoded characters, so a multi-byte one is kept whole: two characters of "héllo"
// take three bytes. The view points into text and must not outlive it.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) core::decode_utf8(text, pos);
  return text.substr(0, pos);
}

std::size_t char_count(std::string_view text) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    core::decode_utf8(text, pos);
    ++count;
  }
  return count;
}

// Follows the order of hashes, not of the bundle, and skips a hash the bundle does not hold.
std::vector<EvidenceItem> EvidenceBundle::items_of(const std::vector<std::string>& hashes) const {
  std::vector<EvidenceItem> out;
  for (const auto& hash : hashes) {
    for (const auto& item : items) {
      if (item.hash == hash) {
        out.push_back(item);
        break;
      }
    }
  }
  return out;
}

std::map<std::string, std::string> EvidenceBundle::id_map() const {
  std::map<std::string, std::string> out;
  for (const auto& item : items) out.emplace(item.id, item.hash);
  return out;
}

bool push_evidence(EvidenceBundle& bundle, const GrainRecord& grain, EvidenceAttribution attribution) {
  // Checked before the insert below, so a grain refused for lack of room does not enter seen and
  // cannot be cited.
  if (bundle.items.size() >= kEvidenceCap) return false;
  if (!bundle.seen.insert(grain.hash).second) return false;
  bundle.evidence_namespaces[grain.hash] = grain.ns;
  std::string text = render_evidence(grain, attribution);
  text = std::string(first_chars(text, kEvidenceTextChars));
  bundle.items.push_back(
      EvidenceItem{"e" + std::to_string(bundle.items.size() + 1), grain.hash, grain.grain_type, std::move(text)});
  return true;
}

// Tries the full hash, then the bundle id, then a hash prefix. Ids such as "e1" must be looked up
// before the length test, which would refuse them.
std::optional<std::string> resolve_citation(std::string_view citation, const std::set<std::string>& seen,
                                            const std::map<std::string, std::string>& id_map) {
  const std::string_view c = core::trim_white_space(citation);
  if (const auto it = seen.find(std::string(c)); it != seen.end()) return *it;
  if (const auto it = id_map.find(std::string(c)); it != id_map.end()) return it->second;
  // Shorter prefixes are refused as too weak to name a grain; from 12 hex digits on, a prefix
  // counts if exactly one seen hash starts with it.
  if (c.size() < 12) return std::nullopt;
  std::string prefix;
  prefix.reserve(c.size());
  for (char ch : c) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    prefix += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  std::optional<std::string> found;
  for (const auto& hash : seen) {
    if (!hash.starts_with(prefix)) continue;
    if (found) return std::nullopt;  // ambiguous
    found = hash;
  }
  return found;
}

std::string claim_text(std::string_view summary, std::optional<std::string_view> change_text) {
  // Only the summary is cut to 200 characters; the change text is added whole.
  std::string out(first_chars(summary, kClaimChars));
  if (change_text) out.append(" ").append(*change_text);
  return out;
}

std::string sanitize_line(std::string_view text, std::size_t limit) {
  std::string cleaned;
  cleaned.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = core::decode_utf8(text, pos);
    if (is_control(c)) {
      // A space instead of nothing keeps words apart: "a", newline, "b" becomes "a b". Runs of
      // control characters become runs of spaces.
      cleaned += ' ';
    } else {
      cleaned.append(text.substr(start, pos - start));
    }
  }
  // Trimmed before the cut, so leading blanks do not use up the limit.
  return std::string(first_chars(core::trim_white_space(cleaned), limit));
}

}  // namespace kelno::loop
