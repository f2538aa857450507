/*
 * Builds binary COPY data in one string and sends it. CopyRows writes the header when constructed,
 * then takes each row as a field count and its length-prefixed fields, and closes with a trailer.
 * copy_in starts the COPY, feeds it the finished string, ends it and reads the answers to the
 * last, so that a success leaves the connection free for the next command.
 */
#include "store/pg/copy_in.hpp"

#include <algorithm>

#include "store/pg/array_param.hpp"
#include "store/pg/conn.hpp"
#include "store/pg/pg_err.hpp"

namespace kelno::store::pg {

CopyRows::CopyRows() {
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  data_.assign(kSignature, sizeof kSignature - 1);
  data_.push_back('\0');
  // No flags, no header extension.
  put_be32(data_, 0);
  put_be32(data_, 0);
}

// Exactly `fields` add calls must follow before the next row or finish: nothing here counts them.
void CopyRows::row(std::uint16_t fields) {
  data_.push_back(static_cast<char>(fields >> 8));
  data_.push_back(static_cast<char>(fields & 0xFF));
}

// A length of -1 marks NULL; no bytes follow.
void CopyRows::add_null() { put_be32(data_, 0xFFFFFFFFu); }

void CopyRows::add(std::int64_t v) {
  put_be32(data_, 8);
  put_be64(data_, v);
}

void CopyRows::add(std::span<const std::uint8_t> bytes) {
  put_be32(data_, static_cast<std::uint32_t>(bytes.size()));
  data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void CopyRows::add(std::string_view text) {
  add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

const std::string& CopyRows::finish() {
  data_.push_back('\xFF');
  data_.push_back('\xFF');
  return data_;
}

core::Result<void> copy_in(PGconn* c, const std::string& command, const std::string& data) {
  ResultPtr started(PQexec(c, command.c_str()));
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) return std::unexpected(pg_err(started.get(), c));
  constexpr std::size_t kChunk = 1 << 20;
  bool sent = true;
  for (std::size_t at = 0; sent && at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    sent = PQputCopyData(c, data.data() + at, static_cast<int>(n)) == 1;
  }
  // A non-null text makes the server fail the COPY, so a partly sent string stores no rows.
  if (PQputCopyEnd(c, sent ? nullptr : "the client could not send the rows") != 1)
    return std::unexpected(pg_err(nullptr, c));
  std::optional<core::KelnoError> failed;
  while (PGresult* r = PQgetResult(c)) {
    const ResultPtr owned(r);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && !failed) failed = pg_err(r, c);
  }
  if (!sent && !failed) failed = pg_err(nullptr, c);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace kelno::store::pg
