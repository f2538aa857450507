#pragma once
// Template evaluation: turns a parsed template into text against a list of
// grain results. Rendering reads no store and keeps no state; its only
// failures are the output limit (CAL-E050) and an unknown filter (CAL-E043).
//
// Variables resolve, first match winning: "$name" (render parameters),
// timestamp, disclosure.level, assembly.*, budget.*, source.*, grain.*,
// group.*, the loop variables _index/_count/_first/_last/_now, then hash,
// score, grain_type and the known field names of the current grain.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cal/cal_error.hpp"
#include "cal/present/grain_view.hpp"
#include "cal/present/template.hpp"
#include "core/json/json_value.hpp"

namespace kelno::cal {

inline constexpr std::size_t kMaxEachIterations = 200;
inline constexpr std::size_t kDefaultRenderLimit = 1048576;

// What a template reads of one grain result.
struct TemplateGrain {
  std::string_view hash;        // 64 hex digits
  std::string_view grain_type;  // kind name, "group", "literal", ...
  double score = 0.0;
  const core::Json* fields = nullptr;  // nullptr reads as no fields
};

struct ResolvedValue {
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  using Kind = std::variant<std::string, double, std::int64_t, bool, std::vector<std::string>, Missing>;
  Kind value = Missing{};

  static ResolvedValue text(std::string s) { return {std::move(s)}; }
  static ResolvedValue number(double d) { return {d}; }
  static ResolvedValue integer(std::int64_t i) { return {i}; }
  static ResolvedValue boolean(bool b) { return {b}; }
  static ResolvedValue list(std::vector<std::string> l) { return {std::move(l)}; }
  static ResolvedValue missing() { return {Missing{}}; }

  bool is_text() const { return std::holds_alternative<std::string>(value); }
  bool is_missing() const { return std::holds_alternative<Missing>(value); }
  bool truthy() const;
  std::string to_display() const;

  friend bool operator==(const ResolvedValue&, const ResolvedValue&) = default;
};

struct TemplateContext {
  std::map<std::string, std::string, std::less<>> params;  // names without '$'
  std::int64_t now_secs = 0;
  std::uint64_t count = 0;
  DisclosureLevel disclosure = DisclosureLevel::Full;
};

// One source of an assembly's output; borrowed from the caller.
struct SourceSection {
  std::string_view label;
  std::span<const TemplateGrain> grains;   // in the output, in order
  std::span<const TemplateGrain> omitted;  // left out by the budget
  std::uint64_t priority = 0;
  std::uint64_t tokens_used = 0;
  bool truncated = false;
};

struct AssemblyContext {
  std::string name;
  std::string intent;
  std::string unit;
  std::uint64_t source_count = 0;
  std::uint64_t grain_count = 0;
  std::uint64_t budget_total = 0;
  std::uint64_t budget_used = 0;
};

struct SectionScope {
  const SourceSection* source = nullptr;
  std::size_t source_index = 0;
  const AssemblyContext* assembly = nullptr;
};

std::expected<std::string, CalError> render_with_limit(const Template& tpl,
                                                       std::span<const TemplateGrain> grains,
                                                       const TemplateContext& context,
                                                       std::size_t limit);

std::expected<std::string, CalError> render_sectioned(const TemplateSections& sections,
                                                      std::span<const SourceSection> sources,
                                                      const TemplateContext& context,
                                                      const AssemblyContext* assembly,
                                                      std::size_t limit);

std::expected<void, CalError> render_nodes(const NodeList& nodes, std::span<const TemplateGrain> grains,
                                           const TemplateGrain* current, std::size_t index,
                                           const TemplateContext& context, const SectionScope& scope,
                                           std::string& output, std::size_t limit);

ResolvedValue resolve_variable(std::string_view name, const TemplateGrain* current, std::size_t index,
                               const TemplateContext& context, const SectionScope& scope);
ResolvedValue resolve_grain_var(std::string_view name, const TemplateGrain& grain,
                                const TemplateContext& context);
ResolvedValue resolve_group_var(std::string_view name, const TemplateGrain& grain);
ResolvedValue resolve_from_fields(const core::Json* fields, std::string_view key);
ResolvedValue project_content(const TemplateGrain& grain);

}  // namespace kelno::cal
