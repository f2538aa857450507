#pragma once
// Reading loop records from JSON text in tests.
#include <string>
#include <string_view>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::loop::testing {

inline core::BufferedJson capture(std::string_view text) {
  auto v = core::parse_buffered(text);
  if (!v) return core::BufferedJson::string("unparsable test JSON: " + v.error().to_string());
  return std::move(*v);
}

// The written value of what the reader produced, or the reader's error text.
template <class Read, class Write>
std::string reread(std::string_view text, Read read, Write write) {
  auto r = read(capture(text));
  if (!r) return r.error().to_string();
  return core::write_sorted(write(*r));
}

template <class Read>
std::string read_error(std::string_view text, Read read) {
  auto r = read(capture(text));
  return r ? std::string("read") : r.error().to_string();
}

}  // namespace kelno::loop::testing
