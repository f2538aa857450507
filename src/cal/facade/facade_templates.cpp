// Named templates as FORMAT and DESCRIBE see them, read from the facade's
// registry under its own lock (never the store mutex).
#include "cal/facade/kelno_facade.hpp"

namespace kelno::cal {
namespace {

TemplateInfo info_of(std::string name, const TemplateEntry& e) {
  return TemplateInfo{std::move(name), e.tpl.source, e.description, e.parent, e.grain_types, e.builtin};
}

}  // namespace

std::vector<TemplateInfo> KelnoFacade::list_templates() const {
  std::lock_guard lock(templates_mutex_);
  std::vector<TemplateInfo> out;
  for (auto& e : templates_.list()) {
    out.push_back(TemplateInfo{std::move(e.name), std::move(e.source), std::move(e.description),
                               std::move(e.parent), std::move(e.grain_types), e.builtin});
  }
  return out;
}

std::optional<TemplateInfo> KelnoFacade::get_template(std::string_view name) const {
  std::lock_guard lock(templates_mutex_);
  const TemplateEntry* entry = templates_.get(name);
  if (entry == nullptr) return std::nullopt;
  return info_of(std::string(name), *entry);
}

}  // namespace kelno::cal
