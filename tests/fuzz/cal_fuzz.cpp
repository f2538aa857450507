// CAL query texts: the lexer, the parser, and the statement tree it builds
// written as JSON.
#include <cstddef>
#include <cstdint>

#include "cal/ast/ast_json.hpp"
#include "cal/lexer.hpp"
#include "cal/parser/parser.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  (void)cal::check_bidi(text);
  if (const auto query = cal::parse_with_params(text)) (void)cal::to_json(query->statement);
  return 0;
}
