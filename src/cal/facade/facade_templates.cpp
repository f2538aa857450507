// Named templates: the registry of the built-in presets plus the user
// templates kept one per meta row "tpl:<name>". The rows are read once, on
// first use; a change is written to its row after the registry took it, and
// the registry is put back when the row cannot be written.
#include <algorithm>
#include <set>

#include "cal/facade/kelno_facade.hpp"

namespace kelno::cal {
namespace {

std::string template_row_key(std::string_view name) { return std::string(kTemplateMetaPrefix) + std::string(name); }

TemplateInfo template_info_of(std::string name, const TemplateEntry& e) {
  return TemplateInfo{std::move(name), e.tpl.source, e.description, e.parent, e.grain_types, e.builtin};
}

// Registration comes first because the timestamps and grain types are set on an entry that must
// already be in the registry. A row that does not register is left out, and the caller is not
// told.
void restore_template(TemplateRegistry& registry, std::string_view name, const PersistedTemplate& row) {
  if (!registry.register_template(name, row.source, row.description, row.parent)) return;
  registry.restore_timestamps(name, row.last_run_at, row.updated_at);
  registry.set_grain_types(name, row.grain_types);
}

struct TemplateRow {
  std::string name;
  PersistedTemplate value;
};

// Parents before children: a child registers only once its parent is in the
// registry, whatever order the scan gave, so reopening never loses one.
std::vector<TemplateRow> parents_first(std::vector<TemplateRow> rows) {
  std::vector<TemplateRow> ordered;
  std::set<std::string> placed;
  // Each pass moves out the rows that are ready and keeps the rest. With c (parent b), b (parent
  // a) and a scanned in that order, the first pass places a, the second b and the third c.
  while (!rows.empty()) {
    // A pass that places nothing leaves the size as it was; without this check a row naming itself
    // as its parent would loop for ever.
    const std::size_t before = rows.size();
    for (auto it = rows.begin(); it != rows.end();) {
      // A parent that is not among the rows at all, such as a preset, must not hold its child
      // back; registration then decides whether that parent exists.
      const bool ready = !it->value.parent || placed.contains(*it->value.parent) ||
                         std::none_of(rows.begin(), rows.end(), [&](const TemplateRow& r) { return r.name == *it->value.parent; });
      if (!ready) {
        ++it;
        continue;
      }
      placed.insert(it->name);
      ordered.push_back(std::move(*it));
      it = rows.erase(it);
    }
    // A cycle of parents: what is left goes in as it is and is refused.
    if (rows.size() == before) {
      for (auto& r : rows) ordered.push_back(std::move(r));
      break;
    }
  }
  return ordered;
}

}  // namespace

void KelnoFacade::note_load_warning(std::string_view kind, std::string_view name, std::string_view error) const {
  std::string out(kind);
  out.append(" \"").append(name).append("\" is in the file but could not be loaded (").append(error);
  out.append("); it is not available in this process and will be lost if you overwrite it");
  note_meta_warning(std::move(out));
}

// The callers here hold templates_mutex_, and the first call enters the store under it. The order
// is therefore templates first, store second, so code inside a with_store callback must not ask
// for the templates.
TemplateRegistry& KelnoFacade::loaded_templates() const {
  if (templates_) return *templates_;
  // Set before the scan, so later calls do not repeat a scan that failed; they return the registry
  // without the saved templates.
  templates_.emplace();
  auto scanned = with_store([](store::Kelno& s) { return s.meta_scan(kTemplateMetaPrefix); });
  if (!scanned) {
    note_load_warning("templates", "*", scanned.error().to_string());
    return *templates_;
  }
  std::vector<TemplateRow> rows;
  for (auto& [name, text] : *scanned) {
    auto value = read_persisted_template(text);
    // A skipped row is also absent for parents_first, so its children do not wait for it and are
    // left to register_template to accept or refuse.
    if (!value) {
      note_load_warning("template", name, value.error().to_string());
      continue;
    }
    rows.push_back(TemplateRow{name, std::move(*value)});
  }
  for (const TemplateRow& row : parents_first(std::move(rows))) {
    auto registered = templates_->register_template(row.name, row.value.source, row.value.description, row.value.parent);
    if (!registered) {
      note_load_warning("template", row.name, registered.error().to_string());
      continue;
    }
    templates_->restore_timestamps(row.name, row.value.last_run_at, row.value.updated_at);
    templates_->set_grain_types(row.name, row.value.grain_types);
  }
  return *templates_;
}

// Copies out a user template for a later rollback; empty for an unknown name and for a preset. It
// takes templates_mutex_ itself, so it is called before the caller locks.
std::optional<PersistedTemplate> KelnoFacade::snapshot_template(std::string_view name) const {
  std::lock_guard lock(templates_mutex_);
  const TemplateEntry* entry = loaded_templates().get(name);
  if (entry == nullptr || entry->builtin) return std::nullopt;
  return PersistedTemplate::from_entry(*entry);
}

std::vector<TemplateInfo> KelnoFacade::list_templates() const {
  std::lock_guard lock(templates_mutex_);
  std::vector<TemplateInfo> out;
  for (auto& e : loaded_templates().list()) {
    out.push_back(TemplateInfo{std::move(e.name), std::move(e.source), std::move(e.description),
                               std::move(e.parent), std::move(e.grain_types), e.builtin});
  }
  return out;
}

std::optional<TemplateInfo> KelnoFacade::get_template(std::string_view name) const {
  std::lock_guard lock(templates_mutex_);
  const TemplateEntry* entry = loaded_templates().get(name);
  if (entry == nullptr) return std::nullopt;
  return template_info_of(std::string(name), *entry);
}

// The registry judges the definition first, so a refused one does not reach its row. The lock is
// given up before the row is written and taken again only to undo the change after a failed write.
core::Result<void> KelnoFacade::define_template(std::string_view name, std::string_view source,
                                          std::optional<std::string_view> description,
                                          std::optional<std::string_view> parent,
                                          const std::vector<std::string>& grain_types) const {
  KELNO_TRY_VOID(check_verb(core::Verb::Admin, "*"));
  const std::optional<PersistedTemplate> previous = snapshot_template(name);
  const std::string described(description.value_or(""));
  {
    std::lock_guard lock(templates_mutex_);
    TemplateRegistry& registry = loaded_templates();
    auto registered = registry.register_template(name, source, described, parent);
    if (!registered) return std::unexpected(core::KelnoError::validation(registered.error().to_string()));
    registry.set_grain_types(name, grain_types);
  }
  PersistedTemplate row{std::string(source), described,
                        parent ? std::optional<std::string>(std::string(*parent)) : std::nullopt,
                        grain_types,
                        std::nullopt,
                        template_clock_secs()};
  auto written = with_store([&](store::Kelno& s) { return s.meta_put(template_row_key(name), write_persisted_template(row)); });
  if (written) return {};
  std::lock_guard lock(templates_mutex_);
  TemplateRegistry& registry = loaded_templates();
  (void)registry.delete_template(name);
  // For a name that had no user template before, removing the new entry is the whole rollback.
  if (previous) restore_template(registry, name, *previous);
  return std::unexpected(std::move(written).error());
}

// The entry goes before the row, so a refusal by the registry leaves the row alone. The copy taken
// beforehand brings the entry back, with its times and grain types, when the row cannot be
// deleted.
core::Result<void> KelnoFacade::drop_template(std::string_view name) const {
  KELNO_TRY_VOID(check_verb(core::Verb::Admin, "*"));
  const std::optional<PersistedTemplate> previous = snapshot_template(name);
  {
    std::lock_guard lock(templates_mutex_);
    auto dropped = loaded_templates().delete_template(name);
    if (!dropped) return std::unexpected(core::KelnoError::validation(dropped.error().to_string()));
  }
  auto deleted = with_store([&](store::Kelno& s) { return s.meta_delete(template_row_key(name)); });
  if (deleted) return {};
  if (previous) {
    std::lock_guard lock(templates_mutex_);
    restore_template(loaded_templates(), name, *previous);
  }
  return std::unexpected(std::move(deleted).error());
}

void KelnoFacade::record_template_run(std::string_view name) const {
  std::optional<std::string> value;
  {
    std::lock_guard lock(templates_mutex_);
    TemplateRegistry& registry = loaded_templates();
    const TemplateEntry* before = registry.get(name);
    if (before == nullptr) return;
    // Kept by value, since record_run may change the entry that before points to.
    const auto noted = before->last_run_at;
    registry.record_run(name);
    const TemplateEntry* after = registry.get(name);
    // A preset is not written to a row, and an unchanged stamp needs no write: 100 before and 100
    // after stores nothing, 101 after rewrites the row.
    if (after->builtin || after->last_run_at == noted) return;
    value = write_persisted_template(PersistedTemplate::from_entry(*after));
  }
  // Best effort: the in-process stamp stays whatever the row write does.
  (void)with_store([&](store::Kelno& s) { return s.meta_put(template_row_key(name), *value); });
}

}  // namespace kelno::cal
