#include "cal/present/relations.hpp"

#include <array>
#include <utility>

namespace kelno::cal {
namespace {

using Cat = RelationCategory;

constexpr std::array<std::pair<std::string_view, Cat>, 24> kVocabulary = {{
    {"mg:perceives", Cat::Observation},    {"mg:state_at", Cat::Observation},
    {"mg:knows", Cat::Knowledge},          {"mg:infers", Cat::Knowledge},
    {"mg:learned", Cat::Knowledge},        {"mg:owned_by", Cat::Knowledge},
    {"mg:said", Cat::Interaction},         {"mg:did", Cat::Interaction},
    {"mg:handed_off_to", Cat::Interaction}, {"mg:agrees_with", Cat::Consensus},
    {"mg:requires_steps", Cat::Workflow},  {"mg:intends", Cat::Lifecycle},
    {"mg:depends_on", Cat::Lifecycle},     {"mg:permits", Cat::Permission},
    {"mg:revokes", Cat::Permission},       {"mg:prohibits", Cat::Permission},
    {"mg:requires", Cat::Preference},      {"mg:prefers", Cat::Preference},
    {"mg:avoids", Cat::Preference},        {"mg:dislikes", Cat::Preference},
    {"mg:delegates_to", Cat::Agency},      {"mg:has_capability", Cat::Agency},
    {"mg:assigned_to", Cat::Agency},       {"mg:capable_of", Cat::Agency},
}};

constexpr std::array<std::string_view, 9> kKeywords = {
    "preference", "knowledge", "permission", "interaction", "agency",
    "lifecycle",  "observation", "consensus", "workflow"};

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<RelationCategory> parse_relation_category(std::string_view text) {
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    if (equals_ascii_ci(text, kKeywords[i])) return static_cast<RelationCategory>(i);
  }
  return std::nullopt;
}

std::string_view relation_category_keyword(RelationCategory category) {
  return kKeywords[static_cast<std::size_t>(category)];
}

std::vector<std::string> expand_category_enum(RelationCategory category) {
  std::vector<std::string> out;
  for (const auto& [name, cat] : kVocabulary) {
    if (cat != category) continue;
    out.emplace_back(name);
    out.emplace_back(name.substr(3));
  }
  return out;
}

bool is_known_relation(std::string_view name) {
  for (const auto& entry : kVocabulary) {
    if (entry.first == name) return true;
  }
  constexpr std::string_view kStepAction = "mg:step_action:";
  return name.size() > kStepAction.size() && name.starts_with(kStepAction);
}

std::optional<CalWarning> validate_relation(std::string_view name) {
  if (name.size() < 3 || !name.starts_with("mg:") || is_known_relation(name)) return std::nullopt;
  return CalWarning(CalWarningKind::UnknownRelation, {std::string(name)});
}

}  // namespace kelno::cal
