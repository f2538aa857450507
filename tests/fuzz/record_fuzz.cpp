// A stored grain record read back: the full decode, the streamed JSON view
// and the framing check must agree on which records are readable; what it
// reads is written down for each kept input. The numbers and truth values
// the full decode reads must be those a second reader (the JSON library's
// MessagePack parser) reads from the same body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/record/deserialized_grain.hpp"
#include "core/record/grain_reader.hpp"
#include "fuzz_support.hpp"
#include "plain_msgpack.hpp"

using namespace kelno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_bytes(data, size);
  const auto grain = core::deserialize_blob(bytes);
  std::string fields;
  const bool streamed = core::append_fields_json(fields, bytes);
  FUZZ_CHECK(grain.has_value() == streamed);
  if (!streamed) FUZZ_CHECK(fields.empty());
  fuzz::answer(streamed ? fields : "unreadable");
  const auto body = core::record_body(bytes);
  if (grain) {
    FUZZ_CHECK(body.has_value());
    FUZZ_CHECK(fuzz::leaf_difference(body->payload, *grain).empty());
    const core::DeserializedGrain one[] = {*grain};
    (void)core::to_json_text(one);
  }
  return 0;
}
