// The strict JSON reader, in each of its forms. The oracle is the JSON
// library's own parser, a reader of its own: a text is JSON for the engine
// exactly when it is for that parser (apart from the corners listed in
// `known_difference`), the value read is the one that parser reads (the
// later of a repeated key kept, numbers of the same kind and value), and
// the strict form refuses exactly the texts that hold a key twice. The
// tree, ordered and buffered readers agree on which texts are JSON, and a
// text read writes back to a text that reads to the same value.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "fuzz_support.hpp"
#include "plain_json.hpp"

using namespace kelno;

namespace {

// Where the engine's reader is meant to differ from the library's parser:
// it refuses a number too large for a double and nesting past its depth
// limit, which the library takes. Nothing else is excused: a text with an
// exponent is compared like any other.
bool known_difference(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (const char c : text) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  if (deepest > 100) return true;
  // A number whose value no double holds: each run of number characters
  // that starts like a number, read by the C library.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts = (text[i] >= '0' && text[i] <= '9') || text[i] == '-';
    if (!starts || (i > 0 && std::strchr("0123456789.eE+-", text[i - 1]) != nullptr)) continue;
    std::size_t end = i;
    while (end < text.size() && std::strchr("0123456789.eE+-", text[end]) != nullptr && text[end] != '\0') ++end;
    const std::string number(text.substr(i, end - i));
    if (std::isinf(std::strtod(number.c_str(), nullptr))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto tree = core::parse_json(text, core::DuplicateKeys::KeepLast);
  const auto ordered = core::parse_ordered_json(text, core::DuplicateKeys::KeepLast);
  const auto buffered = core::parse_buffered(text);
  FUZZ_CHECK(tree.has_value() == ordered.has_value());
  FUZZ_CHECK(tree.has_value() == buffered.has_value());
  const auto strict = core::parse_json(text, core::DuplicateKeys::Refuse);
  if (strict) FUZZ_CHECK(tree.has_value());

  const auto plain = fuzz::plain_parse(text);
  if (plain.has_value() != tree.has_value()) FUZZ_CHECK(known_difference(text));
  if (plain && tree) {
    FUZZ_CHECK(fuzz::same_value(*tree, *plain));
    FUZZ_CHECK(strict.has_value() == !fuzz::repeats_a_key(*plain));
  }
  if (!tree) return 0;

  const std::string written = core::write_sorted(*tree);
  const auto again = core::parse_json(written, core::DuplicateKeys::Refuse);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(core::write_sorted(*again) == written);
  const std::string in_order = core::write_ordered(*ordered);
  const auto ordered_again = core::parse_ordered_json(in_order, core::DuplicateKeys::KeepLast);
  FUZZ_CHECK(ordered_again.has_value());
  FUZZ_CHECK(core::write_ordered(*ordered_again) == in_order);
  return 0;
}
