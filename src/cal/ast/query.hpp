#pragma once
// CalQuery: the parsed form of one CAL text: the statement, its trailing
// clauses, the LET bindings before it and the parse warnings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cal/ast/statement.hpp"
#include "cal/cal_warning.hpp"

namespace kelno::cal {

enum class Extractor : std::uint8_t { Subjects, Objects, Hashes };

struct LetBinding {
  std::string name;  // without the dollar sign
  Box<CalStatement> statement;
  Extractor extractor = Extractor::Hashes;
  std::optional<Span> span;
};

struct CalQuery {
  CalStatement statement;
  std::vector<PipelineStage> pipeline;
  std::vector<WithOption> with_options;
  std::optional<FormatClause> format;
  std::vector<LetBinding> let_bindings;
  UserVars user_vars;
  std::map<std::string, std::vector<std::string>> let_values;
  std::vector<CalWarning> warnings;
  std::uint32_t version = 1;
};

}  // namespace kelno::cal
