#pragma once
// Values between the store and the PostgreSQL client, in the binary
// protocol format. Parameters are encoded for the type the server inferred
// when it prepared the statement:
//
//   value     parameter type            sent as
//   Null      any                       SQL NULL
//   Integer   int8 / int4               8 / 4 bytes big-endian
//   Integer   text, varchar             decimal text
//   Integer   float8                    the value as a double
//   Real      float4 / float8           4 / 8 bytes IEEE 754 big-endian
//   Text      name, text, varchar       the UTF-8 bytes
//   Blob      bytea                     the bytes
//
// Columns are read by their result type: bool as Integer 1/0, bytea as
// Blob, name/text/varchar/unknown as Text, int2/int4/int8 as Integer,
// float4/float8 as Real; any other type fails the query.
#include <libpq-fe.h>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store::pg {

// Appends `value` in network order, its bytes put together first and
// appended at once (one capacity check, not one a byte): every field of a
// batch's rows goes through here.
template <class T>
void append_big_endian(std::string& out, T value) {
  const auto u = static_cast<std::make_unsigned_t<T>>(value);
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((u >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
  out.append(bytes, sizeof(T));
}

// Type OIDs of the built-in types the store reads and writes.
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kNameOid = 19;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt2Oid = 21;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kFloat4Oid = 700;
inline constexpr Oid kFloat8Oid = 701;
inline constexpr Oid kUnknownOid = 705;
inline constexpr Oid kVarcharOid = 1043;

// The encoded parameters of one call; the pointers stay valid while it lives.
struct EncodedParams {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// STO-E001 "cannot bind {Integer|Real|Text|Blob} to {type}" on a pairing
// outside the table.
core::Result<EncodedParams> encode_params(const Params& params, const std::vector<Oid>& types);
// Appends params[i] as a field of COPY's binary rows (its length, -1 for
// NULL, then the bytes encode_params would give it), with encode_params'
// refusal; on a refusal `out` is as it was.
core::Result<void> append_copy_field(std::string& out, const Params& params, std::size_t i,
                                     const std::vector<Oid>& types);
// encode_params' refusal of params[i], if any, without keeping its bytes.
core::Result<void> check_encodable(const Params& params, std::size_t i, const std::vector<Oid>& types);
// Every row of a binary-format result.
core::Result<std::vector<Row>> decode_rows(const PGresult* result);
// The printed name of a type OID ("int8", "text", …; others by number).
std::string type_name(Oid oid);
// An integer field of a text-format result; none when it is not one.
std::optional<std::int64_t> text_integer(const char* text);

}  // namespace kelno::store::pg
