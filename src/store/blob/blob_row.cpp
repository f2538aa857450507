#include "store/blob/blob_row.hpp"

#include <string>

#include "core/text/hex.hpp"

namespace kelno::store {
namespace {

SqlValue digest_param(std::string_view hex) {
  // The digits come from cas_hex or a digest, so they always decode.
  auto bytes = core::decode_hex(hex);
  return bytes ? SqlValue{std::move(*bytes)} : SqlValue{Bytes{}};
}

}  // namespace

// Blob reads and writes are hot statements: prepared once per connection,
// so a read is one round trip with no statement text to translate.
Result<void> write_blob_row(Db& db, std::string_view hex, std::span<const std::uint8_t> stored) {
  KELNO_TRY_VOID(db.execute_hot("INSERT OR IGNORE INTO blobs(hash, body) VALUES (?1, ?2)",
                                {digest_param(hex), pb(stored)}));
  return {};
}

Result<Bytes> read_blob_row(Db& db, std::string_view hex, std::string_view uri, bool once) {
  constexpr std::string_view kRead = "SELECT body FROM blobs WHERE hash = ?1";
  KELNO_TRY(auto rows, once ? db.query(kRead, {digest_param(hex)}) : db.query_hot(kRead, {digest_param(hex)}));
  if (rows.empty()) return std::unexpected(blob_missing(uri));
  auto body = rows.front().blob(0);
  if (!body) return std::unexpected(blob_missing(uri));
  return std::move(*body);
}

Result<BlobHead> read_blob_row_head(Db& db, std::string_view hex, std::string_view uri, std::size_t prefix) {
  KELNO_TRY(auto rows, db.query_hot("SELECT length(body), substr(body, 1, ?2) FROM blobs WHERE hash = ?1",
                                    {digest_param(hex), pi(static_cast<std::int64_t>(prefix))}));
  if (rows.empty()) return std::unexpected(blob_missing(uri));
  const auto length = rows.front().integer(0);
  if (!length) return std::unexpected(blob_missing(uri));
  if (*length < 0) return std::unexpected(db_err(kIntegerRangeText));
  BlobHead head;
  head.size = static_cast<std::uint64_t>(*length);
  if (auto bytes = rows.front().blob(1)) head.prefix = std::move(*bytes);
  return head;
}

}  // namespace kelno::store
