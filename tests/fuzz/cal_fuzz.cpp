// CAL query texts: the lexer, the parser, and the statement tree it builds
// written as JSON. Every condition and parameter list in the tree goes round
// CAL text -> tree -> JSON -> tree -> JSON: the tree read back from the
// JSON writes the same JSON, in the value form and in the stored text form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cal/ast/ast_json.hpp"
#include "cal/ast/ast_read.hpp"
#include "cal/lexer.hpp"
#include "cal/parser/parser.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

void check_condition(const core::Json& written) {
  const auto read = cal::condition_from_json(written);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(cal::to_json(*read) == written);
  const std::string text = cal::to_json_text(*read);
  const auto tree = core::parse_json(text, core::DuplicateKeys::Refuse);
  FUZZ_CHECK(tree.has_value() && *tree == written);
  const auto again = cal::condition_from_json(*tree);
  FUZZ_CHECK(again.has_value() && cal::to_json_text(*again) == text);
}

void check_params(const core::Json& written) {
  const auto read = cal::query_params_from_json(written);
  FUZZ_CHECK(read.has_value());
  core::Json rewritten = core::Json::array();
  for (const auto& p : *read) rewritten.push_back(cal::to_json(p));
  FUZZ_CHECK(rewritten == written);
  const std::string text = cal::to_json_text(*read);
  core::JsonCursor cursor(text);
  const auto again = cal::query_params_from_text(cursor);
  FUZZ_CHECK(again.has_value() && cursor.finish().has_value() && cal::to_json_text(*again) == text);
}

// A number literal too large for a double (1e500) is infinite, written as
// null and, by design, not read back as a number: such a tree has no round
// trip to check.
bool holds_infinite_number(const core::Json& node) {
  if (node.is_array()) {
    for (const auto& e : node)
      if (holds_infinite_number(e)) return true;
    return false;
  }
  if (!node.is_object()) return false;
  const auto kind = node.find("kind");
  const auto value = node.find("value");
  if (kind != node.end() && *kind == "number" && value != node.end() && value->is_null()) return true;
  for (const auto& [key, member] : node.items())
    if (holds_infinite_number(member)) return true;
  return false;
}

// Every where clause's condition and every parameter list, at any depth of
// the statement's JSON.
void walk(const core::Json& node) {
  if (node.is_array()) {
    for (const auto& e : node) walk(e);
    return;
  }
  if (!node.is_object()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (it.key() == "where_clause" && it->is_object() && it->contains("condition")) check_condition(it->at("condition"));
    if (it.key() == "params" && it->is_array()) check_params(*it);
    walk(*it);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  (void)cal::check_bidi(text);
  if (const auto query = cal::parse_with_params(text)) {
    const core::Json tree = cal::to_json(query->statement);
    fuzz::answer(core::write_sorted(tree));
    if (!holds_infinite_number(tree)) walk(tree);
  } else {
    fuzz::answer("refused");
  }
  return 0;
}
