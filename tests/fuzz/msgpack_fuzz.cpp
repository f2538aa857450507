// The MessagePack body of a record on its own: the input is framed behind a
// valid header, so that every mutation lands in the body decoder (the shape
// guard, then the decode). The numbers and truth values the decoder reads
// must be those a second reader (the JSON library's MessagePack parser)
// reads, and what it reads is written down for each kept input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/record/grain_reader.hpp"
#include "fuzz_support.hpp"
#include "plain_msgpack.hpp"

using namespace kelno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record's kind (wire codes 1 to 13), the rest is
  // the body.
  const std::uint8_t kind = static_cast<std::uint8_t>(1 + data[0] % 13);
  const auto payload = fuzz::as_bytes(data + 1, size - 1);
  const bool shaped = core::guard_msgpack_shape(payload).has_value();
  std::vector<std::uint8_t> record = {0x01, 0x00, kind, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00};
  record.insert(record.end(), payload.begin(), payload.end());
  const auto grain = core::deserialize_blob(record);
  // A body the decoder takes passed the guard first.
  if (grain) {
    FUZZ_CHECK(shaped);
    FUZZ_CHECK(fuzz::leaf_difference(payload, *grain).empty());
  }
  std::string fields;
  FUZZ_CHECK(core::append_fields_json(fields, record) == grain.has_value());
  fuzz::answer(grain ? "kind " + std::to_string(kind) + " " + fields : "refused");
  return 0;
}
