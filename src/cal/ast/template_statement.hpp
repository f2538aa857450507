#pragma once
// DEFINE TEMPLATE and DROP TEMPLATE. A template given as sections keeps them
// beside its full source text; one given AS a whole-result text (holding
// "{{#each") has no sections.
#include <optional>
#include <string>
#include <vector>

#include "cal/ast/format_clause.hpp"
#include "cal/ast/statement_kind.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

struct DefineTemplateStmt {
  static constexpr StatementKind kind = StatementKind::DefineTemplate;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent;
  std::vector<std::string> grain_types;  // lower-cased, as written
  std::string source;
  std::optional<TemplateSectionSources> sections;
  std::optional<Span> span;
};

struct DropTemplateStmt {
  static constexpr StatementKind kind = StatementKind::DropTemplate;
  std::string name;
  std::optional<Span> span;
};

}  // namespace kelno::cal
