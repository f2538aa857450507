// PostgreSQL memory addresses and their store parameters. Splitting and
// joining give the address back, and the pool key keeps none of the store's
// own parameters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/pg/layout.hpp"
#include "store/pg/url.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

constexpr std::array<std::string_view, 5> kStoreParams = {"schema", "meta_schema", "pool", "pool_idle_secs",
                                                          "provision"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dsn = fuzz::as_text(data, size);
  (void)store::pg::is_postgres_url(dsn);
  const auto split = store::pg::split_url(dsn);
  // Joined from each piece's raw text, not its parsed key, and compared byte for byte, so an empty
  // or oddly escaped piece has to survive the round trip.
  if (split.has_query) {
    std::vector<std::string_view> pieces;
    for (const auto& piece : split.pieces) pieces.push_back(piece.text);
    FUZZ_CHECK(store::pg::join_url(split.base, pieces) == dsn);
  }
  const std::string key = store::pg::pool_key(dsn);
  fuzz::answer(std::string(store::pg::is_postgres_url(dsn) ? "postgres " : "other ") + "key " + key);
  // The key is split again and whole parameter names are compared. A plain text search would also
  // trip on a database called "pool" or on a longer parameter name that contains one of these.
  for (const auto& piece : store::pg::split_url(key).pieces)
    for (const auto name : kStoreParams) FUZZ_CHECK(piece.key != name);
  // The results from here on are dropped: these calls check only that arbitrary text can be read
  // without a crash.
  if (const auto schema = store::pg::split_schema_url(dsn)) {
    (void)store::pg::PgLayout::from_url(schema->first, schema->second);
  }
  (void)store::pg::meta_schema(dsn);
  (void)store::pg::pool_size(dsn);
  (void)store::pg::pool_idle_ttl(dsn);
  (void)store::pg::provision_mode(dsn);
  return 0;
}
