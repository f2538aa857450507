#pragma once
// Parser tests compare a statement's tree JSON (text form), or "ERROR " and
// the refusal's text, with the expected string.
#include <string>

#include "cal/ast/ast_json.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal::testing {

inline std::string statement_json(const std::string& text) {
  auto q = parse_with_params(text);
  if (!q) return "ERROR " + q.error().to_string();
  return to_json_text(q->statement);
}

}  // namespace kelno::cal::testing
