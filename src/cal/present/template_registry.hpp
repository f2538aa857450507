#pragma once
// Named templates: three built-ins every memory has ("structured",
// "readable", "compact") and up to 50 user templates. The registry parses a
// template when it is registered and enforces the name rule, one level of
// inheritance and the count limit; every failure leaves it unchanged.
//
// It keeps no storage of its own and is not synchronised: its owner holds
// it behind a mutex, writes each user template as a PersistedTemplate in the
// meta row "tpl:<name>" and rebuilds it from those rows (register, then
// restore_timestamps and set_grain_types).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cal/cal_error.hpp"
#include "cal/present/template.hpp"
#include "core/json/json_error.hpp"

namespace kelno::cal {

inline constexpr std::size_t kMaxUserTemplates = 50;
inline constexpr std::size_t kMaxTemplateNameBytes = 64;
inline constexpr std::string_view kTemplateMetaPrefix = "tpl:";

struct TemplateEntry {
  Template tpl;
  std::string description;
  std::optional<std::string> parent;
  std::vector<std::string> grain_types;
  std::optional<std::uint64_t> last_run_at;  // seconds since the epoch
  std::optional<std::uint64_t> updated_at;   // seconds since the epoch
  bool builtin = false;
};

struct TemplateListEntry {
  std::string name;
  std::string description;
  std::string source;
  std::optional<std::string> parent;
  std::vector<std::string> grain_types;
  bool builtin = false;
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;
};

class TemplateRegistry {
 public:
  // Holds the three built-ins.
  TemplateRegistry();

  // A source that does not parse is not inserted; no error is reported.
  void insert_builtin_sectioned(std::string_view name, std::string_view source,
                                std::string_view description);

  std::expected<void, CalError> register_template(std::string_view name, std::string_view source,
                                                  std::string_view description,
                                                  std::optional<std::string_view> parent);
  std::expected<void, CalError> delete_template(std::string_view name);

  // Newest updated_at first (absent counts as 0); equal keys keep the map's
  // unspecified order.
  std::vector<TemplateListEntry> list() const;
  const TemplateEntry* get(std::string_view name) const;

  void record_run(std::string_view name);
  void set_grain_types(std::string_view name, const std::vector<std::string>& grain_types);
  void restore_timestamps(std::string_view name, std::optional<std::uint64_t> last_run_at,
                          std::optional<std::uint64_t> updated_at);

 private:
  TemplateEntry* find(std::string_view name);

  std::unordered_map<std::string, TemplateEntry> entries_;
};

// The stored form of a user template; its name is the rest of the meta key.
struct PersistedTemplate {
  std::string source;
  std::string description;
  std::optional<std::string> parent;
  std::vector<std::string> grain_types;
  std::optional<std::uint64_t> last_run_at;
  std::optional<std::uint64_t> updated_at;

  static PersistedTemplate from_entry(const TemplateEntry& entry);
  friend bool operator==(const PersistedTemplate&, const PersistedTemplate&) = default;
};

// Unknown keys are ignored; a repeated key or a missing required key
// (source, description, grain_types) fails with the reader's message.
std::expected<PersistedTemplate, core::JsonError> read_persisted_template(std::string_view text);
// Compact, keys in the order source, description, parent, grain_types,
// last_run_at, updated_at; an absent value is null.
std::string write_persisted_template(const PersistedTemplate& record);

// Whole seconds since the epoch, 0 before it.
std::uint64_t template_clock_secs();

}  // namespace kelno::cal
