#include "cal/present/template_registry.hpp"

#include <algorithm>
#include <chrono>

#include "cal/present/text_util.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/result.hpp"

namespace kelno::cal {
namespace {

constexpr std::string_view kStructuredSource =
    "ELEMENT {\n"
    "<{{grain.type}} subject=\"{{grain.subject}}\"{{#grain.confidence}} "
    "confidence=\"{{grain.confidence}}\"{{/grain.confidence}}>{{grain.content}}</{{grain.type}}>\n"
    "}\n"
    "ELEMENT_SUMMARY {\n"
    "<{{grain.type}} subject=\"{{grain.subject}}\">{{grain.content}}</{{grain.type}}>\n"
    "}\n";

constexpr std::string_view kReadableSource =
    "ELEMENT {\n"
    "- **{{grain.subject}}** {{grain.content}}{{#grain.confidence}} "
    "_({{grain.confidence | percent}})_{{/grain.confidence}}\n"
    "}\n"
    "ELEMENT_SUMMARY {\n"
    "- {{grain.subject}} {{grain.content}}\n"
    "}\n";

constexpr std::string_view kCompactSource =
    "ELEMENT {\n"
    "{{grain.subject}} {{grain.content}}\n"
    "}\n"
    "ELEMENT_SUMMARY {\n"
    "{{grain.content}}\n"
    "}\n";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxTemplateNameBytes) return false;
  if (present_detail::trim_ws(name).size() != name.size()) return false;
  if (name.find("  ") != std::string_view::npos) return false;
  if (!is_ascii_alpha(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '-';
  });
}

bool equals_data_ci(std::string_view s) {
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "data"[i]) return false;
  }
  return true;
}

core::JsonResult<std::optional<std::uint64_t>> optional_u64(const core::Json& obj, std::string_view key) {
  const core::Json* v = core::find_field(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = core::expect_u64(*v);
  if (!n) return std::unexpected(std::move(n).error());
  return std::optional<std::uint64_t>{*n};
}

}  // namespace

std::uint64_t template_clock_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

TemplateRegistry::TemplateRegistry() {
  insert_builtin_sectioned("structured", kStructuredSource,
                           "structured/sml preset \xE2\x80\x94 one SML element per grain");
  insert_builtin_sectioned("readable", kReadableSource,
                           "readable/markdown preset \xE2\x80\x94 the default parent");
  insert_builtin_sectioned("compact", kCompactSource,
                           "compact/text preset \xE2\x80\x94 minimal, token-efficient");
}

void TemplateRegistry::insert_builtin_sectioned(std::string_view name, std::string_view source,
                                                std::string_view description) {
  auto parsed = parse_template_any(source);
  if (!parsed) return;
  TemplateEntry entry;
  entry.tpl = std::move(*parsed);
  entry.description = std::string(description);
  entry.builtin = true;
  entries_.insert_or_assign(std::string(name), std::move(entry));
}

TemplateEntry* TemplateRegistry::find(std::string_view name) {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

const TemplateEntry* TemplateRegistry::get(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::expected<void, CalError> TemplateRegistry::register_template(std::string_view name,
                                                                  std::string_view source,
                                                                  std::string_view description,
                                                                  std::optional<std::string_view> parent) {
  const std::string key(name);
  if (!valid_name(name)) return std::unexpected(CalError(CalErrorKind::InvalidTemplateName, {key}));
  const TemplateEntry* existing = get(name);
  if (existing != nullptr && existing->builtin)
    return std::unexpected(CalError(CalErrorKind::BuiltinTemplateReadOnly, {key}));
  if (parent) {
    if (equals_data_ci(*parent)) return std::unexpected(CalError(CalErrorKind::CannotExtendDataPreset, {key}));
    const TemplateEntry* p = get(*parent);
    if (p == nullptr)
      return std::unexpected(CalError(CalErrorKind::UnknownParentTemplate, {key, std::string(*parent)}));
    if (p->parent) return std::unexpected(CalError(CalErrorKind::TemplateInheritanceTooDeep, {key}));
  }
  if (existing == nullptr) {
    std::size_t user = static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.second.builtin; }));
    if (user >= kMaxUserTemplates)
      return std::unexpected(CalError(CalErrorKind::TooManyTemplates,
                                      {std::to_string(user), std::to_string(kMaxUserTemplates)}));
  }
  auto parsed = parse_template_any(source);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  TemplateEntry entry;
  entry.tpl = std::move(*parsed);
  entry.description = std::string(description);
  if (parent) entry.parent = std::string(*parent);
  entry.updated_at = template_clock_secs();
  entries_.insert_or_assign(key, std::move(entry));
  return {};
}

std::expected<void, CalError> TemplateRegistry::delete_template(std::string_view name) {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end())
    return std::unexpected(CalError(CalErrorKind::TemplateNotFound, {std::string(name)}));
  if (it->second.builtin)
    return std::unexpected(CalError(CalErrorKind::BuiltinTemplateReadOnly, {std::string(name)}));
  entries_.erase(it);
  return {};
}

std::vector<TemplateListEntry> TemplateRegistry::list() const {
  std::vector<TemplateListEntry> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) {
    out.push_back(TemplateListEntry{name, e.description, e.tpl.source, e.parent, e.grain_types, e.builtin,
                                    e.last_run_at, e.updated_at});
  }
  std::stable_sort(out.begin(), out.end(), [](const TemplateListEntry& a, const TemplateListEntry& b) {
    return a.updated_at.value_or(0) > b.updated_at.value_or(0);
  });
  return out;
}

void TemplateRegistry::record_run(std::string_view name) {
  if (TemplateEntry* e = find(name)) e->last_run_at = template_clock_secs();
}

void TemplateRegistry::set_grain_types(std::string_view name, const std::vector<std::string>& grain_types) {
  if (TemplateEntry* e = find(name)) e->grain_types = grain_types;
}

void TemplateRegistry::restore_timestamps(std::string_view name, std::optional<std::uint64_t> last_run_at,
                                          std::optional<std::uint64_t> updated_at) {
  TemplateEntry* e = find(name);
  if (e == nullptr) return;
  if (last_run_at) e->last_run_at = last_run_at;
  if (updated_at) e->updated_at = updated_at;
}

PersistedTemplate PersistedTemplate::from_entry(const TemplateEntry& entry) {
  return PersistedTemplate{entry.tpl.source, entry.description, entry.parent,
                           entry.grain_types, entry.last_run_at, entry.updated_at};
}

std::expected<PersistedTemplate, core::JsonError> read_persisted_template(std::string_view text) {
  auto parsed = core::parse_json(text, core::DuplicateKeys::Refuse);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const core::Json& obj = *parsed;
  if (auto ok = core::expect_object(obj, "struct PersistedTemplate"); !ok)
    return std::unexpected(std::move(ok).error());
  PersistedTemplate out;
  KELNO_TRY(const core::Json* source, core::require_field(obj, "source"));
  KELNO_TRY(out.source, core::expect_string(*source));
  KELNO_TRY(const core::Json* description, core::require_field(obj, "description"));
  KELNO_TRY(out.description, core::expect_string(*description));
  if (const core::Json* parent = core::find_field(obj, "parent"); parent && !parent->is_null()) {
    KELNO_TRY(out.parent, core::expect_string(*parent));
  }
  KELNO_TRY(const core::Json* types, core::require_field(obj, "grain_types"));
  KELNO_TRY(const core::Json::array_t* list, core::expect_array(*types));
  for (const core::Json& t : *list) {
    KELNO_TRY(std::string name, core::expect_string(t));
    out.grain_types.push_back(std::move(name));
  }
  KELNO_TRY(out.last_run_at, optional_u64(obj, "last_run_at"));
  KELNO_TRY(out.updated_at, optional_u64(obj, "updated_at"));
  return out;
}

std::string write_persisted_template(const PersistedTemplate& record) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  w.key("source").string(record.source);
  w.key("description").string(record.description);
  w.key("parent");
  if (record.parent) w.string(*record.parent);
  else w.null();
  w.key("grain_types").begin_array();
  for (const std::string& t : record.grain_types) w.string(t);
  w.end_array();
  w.key("last_run_at");
  if (record.last_run_at) w.unsigned_integer(*record.last_run_at);
  else w.null();
  w.key("updated_at");
  if (record.updated_at) w.unsigned_integer(*record.updated_at);
  else w.null();
  w.end_object();
  return out;
}

}  // namespace kelno::cal
