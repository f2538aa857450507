// Bundle files. A bundle that reads writes back to bytes that read to the
// same bundle, and writing that again gives the same bytes.
#include <cstddef>
#include <cstdint>

#include "store/edges/bundle_format.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bundle = store::parse_bundle(fuzz::as_bytes(data, size));
  if (!bundle) return 0;
  const auto written = store::encode_bundle(bundle->meta, bundle->records);
  const auto again = store::parse_bundle(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->records.size() == bundle->records.size());
  FUZZ_CHECK(store::encode_bundle(again->meta, again->records) == written);
  return 0;
}
