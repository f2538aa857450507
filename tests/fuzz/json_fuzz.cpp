// The strict JSON reader, in each of its forms. A text it reads must write
// back to a text it reads to the same value, and its tree, ordered and
// buffered readers must agree on which texts are JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto tree = core::parse_json(text, core::DuplicateKeys::KeepLast);
  const auto ordered = core::parse_ordered_json(text, core::DuplicateKeys::KeepLast);
  const auto buffered = core::parse_buffered(text);
  FUZZ_CHECK(tree.has_value() == ordered.has_value());
  FUZZ_CHECK(tree.has_value() == buffered.has_value());
  const auto strict = core::parse_json(text, core::DuplicateKeys::Refuse);
  if (strict) FUZZ_CHECK(tree.has_value());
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
