// Field builders and text guards for model drafts.
#include "loop/engine/discovery/derived_fields.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text/trim.hpp"
#include "loop/engine/discovery/evidence.hpp"

namespace kelno::loop {
namespace {

// Turns model-written text and cited evidence into values a proposal can carry, or refuses with
// nullopt or false. derived_fact_fields builds the JSON of a fact and takes its namespace from
// majority_namespace; it copies relation and object as given, so cleaning them is up to the
// caller. The other public functions each judge one piece of text by itself, and no state is kept
// between calls.
constexpr std::size_t kNameMax = 64;

// The cast is needed because isalnum is undefined for negative char values; the 0x80 test keeps
// out bytes that a locale might count as letters.
bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 && (c & 0x80) == 0; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> majority_namespace(const std::vector<std::string>& cited,
                                              const std::map<std::string, std::string>& evidence_namespaces) {
  std::map<std::string, std::size_t> votes;
  for (const auto& hash : cited) {
    const auto it = evidence_namespaces.find(hash);
    // Hashes with an unknown or empty namespace cast no vote, so if none has one the result is
    // nullopt.
    if (it == evidence_namespaces.end() || it->second.empty()) continue;
    ++votes[it->second];
  }
  std::optional<std::string> best;
  std::size_t best_votes = 0;
  for (const auto& [ns, n] : votes) {  // byte order: the first of a tie wins
    if (n > best_votes) {
      best = ns;
      best_votes = n;
    }
  }
  return best;
}

std::optional<core::Json> derived_fact_fields(const TargetRef& target, std::string_view relation,
                                              std::string_view object, const std::vector<std::string>& cited,
                                              const std::map<std::string, std::string>& evidence_namespaces) {
  if (target.scheme != "entity") return std::nullopt;
  std::string_view subject = target.opaque;
  // An opaque part of "team/billing" gives the subject "billing"; "team/" leaves nothing and is
  // refused below.
  if (const auto slash = subject.rfind('/'); slash != std::string_view::npos) subject.remove_prefix(slash + 1);
  if (subject.empty()) return std::nullopt;
  core::Json fields = core::Json::object();
  fields["subject"] = std::string(subject);
  fields["relation"] = std::string(relation);
  fields["object"] = std::string(object);
  if (auto ns = majority_namespace(cited, evidence_namespaces)) fields["namespace"] = std::move(*ns);
  return fields;
}

std::optional<std::string> sanitize_relation(std::string_view text) {
  // An overlong relation is cut to 64 characters here, while sanitize_skill_name refuses an
  // overlong name. A tab or newline inside the text becomes a space, which the loop then refuses.
  std::string out = sanitize_line(text, kNameMax);
  if (out.empty()) return std::nullopt;
  for (char c : out)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return std::nullopt;
  return out;
}

std::optional<std::string> sanitize_skill_name(std::string_view text) {
  const std::string_view name = core::trim_white_space(text);
  if (name.empty() || name.size() > kNameMax) return std::nullopt;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return std::nullopt;
  return std::string(name);
}

bool safe_definition_body(std::string_view body) {
  if (body.find_first_of("{}") != std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 4> kRefused = {"drop", "purge", "define", "forget"};
  std::size_t i = 0;
  while (i < body.size()) {
    if (!is_ascii_alnum(body[i]) && body[i] != '_') {
      ++i;
      continue;
    }
    // Words are compared whole and without regard to case: "Drop" and "drop-off" are refused,
    // "dropped" passes.
    std::size_t j = i;
    while (j < body.size() && (is_ascii_alnum(body[j]) || body[j] == '_')) ++j;
    const std::string_view word = body.substr(i, j - i);
    for (auto refused : kRefused)
      if (iequals_ascii(word, refused)) return false;
    i = j;
  }
  return true;
}

}  // namespace kelno::loop
