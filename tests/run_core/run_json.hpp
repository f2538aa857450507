#pragma once
// Reading and writing run-model records through text, as checkpoints do.
#include <string>
#include <string_view>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::run_core::testing {

// The value a reader produced written back, or the reader's error text.
template <class Read, class Write>
std::string reread(std::string_view text, Read read, Write write) {
  auto value = core::parse_buffered(text);
  if (!value) return "parse: " + value.error().to_string();
  auto r = read(*value);
  if (!r) return r.error().to_string();
  return core::write_sorted(write(*r));
}

template <class Read>
std::string read_error(std::string_view text, Read read) {
  auto value = core::parse_buffered(text);
  if (!value) return "parse: " + value.error().to_string();
  auto r = read(*value);
  return r ? std::string("read") : r.error().to_string();
}

}  // namespace kelno::run_core::testing
