/*
 * Converts between SqlValue and PostgreSQL's binary wire format in both directions. Statement
 * parameters and COPY fields share one encoder, which accepts a fixed set of pairings of value and
 * column type and refuses the rest, so both paths take the same values and report a refusal with
 * the same error. Results come back through a decoder that checks the column types first and then
 * each fixed-width value's length. Failures are returned as storage errors that name the type
 * involved.
 */
#include "store/pg/binds.hpp"

#include <bit>
#include <charconv>
#include <cstring>

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

// Callers pass an unsigned U and convert afterwards, so the shifts never touch a sign bit. The
// caller must have checked that sizeof(U) bytes are readable at p.
template <class U>
U read_big_endian(const char* p) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | static_cast<unsigned char>(p[i]));
  return v;
}

// The cases follow the order of SqlValue's alternatives, so reordering the variant would silently
// mislabel errors.
const char* variant_name(const SqlValue& v) {
  switch (v.index()) {
    case 1: return "Integer";
    case 2: return "Real";
    case 3: return "Text";
    case 4: return "Blob";
    default: return "Null";
  }
}

bool is_text_type(Oid t) { return t == kTextOid || t == kVarcharOid; }

// Appends the encoding of one non-null value; false, with `out` as it
// was, for a pairing outside the table.
bool append_encoded(std::string& out, const SqlValue& v, Oid type) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    if (type == kInt8Oid) {
      append_big_endian<std::int64_t>(out, *i);
    } else if (type == kInt4Oid) {
      // Out of range is refused rather than truncated: 2147483648 bound to int4 fails instead of
      // arriving as -2147483648.
      if (*i < INT32_MIN || *i > INT32_MAX) return false;
      append_big_endian<std::int32_t>(out, static_cast<std::int32_t>(*i));
    } else if (is_text_type(type)) {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room and its error code needs no check.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, *i).ptr;
      out.append(digits, end);
    } else if (type == kFloat8Oid) {
      // The number is converted first and its bits taken second: 3 is sent as the bit pattern of
      // 3.0, not as the integer's own bits.
      append_big_endian<std::uint64_t>(out, std::bit_cast<std::uint64_t>(static_cast<double>(*i)));
    } else {
      return false;
    }
    return true;
  }
  if (const auto* r = std::get_if<double>(&v)) {
    if (type == kFloat4Oid) {
      append_big_endian<std::uint32_t>(out, std::bit_cast<std::uint32_t>(static_cast<float>(*r)));
    } else if (type == kFloat8Oid) {
      append_big_endian<std::uint64_t>(out, std::bit_cast<std::uint64_t>(*r));
    } else {
      return false;
    }
    return true;
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (type != kNameOid && !is_text_type(type)) return false;
    out += *s;
    return true;
  }
  if (const auto* b = std::get_if<Bytes>(&v)) {
    if (type != kByteaOid) return false;
    out.append(reinterpret_cast<const char*>(b->data()), b->size());
    return true;
  }
  return false;
}

KelnoError unbindable(std::size_t i, const SqlValue& v, Oid type) {
  return KelnoError::storage("error serializing parameter " + std::to_string(i) + ": cannot bind " + variant_name(v) +
                             " to " + type_name(type));
}

// An index past the end of the list yields 0, which no pairing accepts, so a non-null value there
// is refused while a null still passes.
Oid type_at(const std::vector<Oid>& types, std::size_t i) { return i < types.size() ? types[i] : 0; }

}  // namespace

// The types given by bare number are neither encoded nor decoded here; they are named so that
// error messages read well.
std::string type_name(Oid oid) {
  switch (oid) {
    case kBoolOid: return "bool";
    case kByteaOid: return "bytea";
    case kNameOid: return "name";
    case kInt8Oid: return "int8";
    case kInt2Oid: return "int2";
    case kInt4Oid: return "int4";
    case kTextOid: return "text";
    case kFloat4Oid: return "float4";
    case kFloat8Oid: return "float8";
    case kUnknownOid: return "unknown";
    case kVarcharOid: return "varchar";
    case 1700: return "numeric";
    case 114: return "json";
    case 3802: return "jsonb";
    case 1114: return "timestamp";
    case 1184: return "timestamptz";
    default: return "oid " + std::to_string(oid);
  }
}

// Works in two passes: the first fills storage, the second takes pointers into it. The pointers in
// values stay good only while storage is alive and its strings are unchanged.
Result<EncodedParams> encode_params(const Params& params, const std::vector<Oid>& types) {
  EncodedParams out;
  out.storage.resize(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const SqlValue& v = params[i];
    if (std::holds_alternative<std::nullptr_t>(v)) continue;
    const Oid type = type_at(types, i);
    if (!append_encoded(out.storage[i], v, type)) return std::unexpected(unbindable(i, v, type));
  }
  out.values.reserve(params.size());
  out.lengths.reserve(params.size());
  // Format 1 is libpq's binary format, and it applies to text parameters too, whose binary form is
  // just their bytes.
  out.formats.assign(params.size(), 1);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const bool null = std::holds_alternative<std::nullptr_t>(params[i]);
    // libpq reads a null pointer as SQL NULL. An empty string or blob still has a non-null data(),
    // so it is sent as a zero-length value.
    out.values.push_back(null ? nullptr : out.storage[i].data());
    out.lengths.push_back(static_cast<int>(out.storage[i].size()));
  }
  return out;
}

// Appends one field as a 4-byte length and its bytes. On failure `out` is cut back to its earlier
// size, so a row being built holds no half-written field. The index i must be within params.
Result<void> append_copy_field(std::string& out, const Params& params, std::size_t i, const std::vector<Oid>& types) {
  const SqlValue& v = params[i];
  const std::size_t at = out.size();
  // All ones is the length -1 that COPY uses for NULL, so a null field is already complete here;
  // for other values it holds the place until the length is known.
  append_big_endian<std::uint32_t>(out, 0xFFFFFFFFu);
  if (std::holds_alternative<std::nullptr_t>(v)) return {};
  const Oid type = type_at(types, i);
  if (!append_encoded(out, v, type)) {
    out.resize(at);
    return std::unexpected(unbindable(i, v, type));
  }
  // The length goes before the bytes, which are known only once written.
  const auto length = static_cast<std::uint32_t>(out.size() - at - 4);
  // With at = 10 and an int4 value, out ends at 18, the length is 18 - 10 - 4 = 4, and the bytes
  // written are 00 00 00 04.
  for (std::size_t k = 0; k < 4; ++k) out[at + k] = static_cast<char>((length >> (8 * (3 - k))) & 0xFF);
  return {};
}

// Runs the real encoder into a throwaway buffer, so its verdict cannot drift from what
// append_copy_field later does.
Result<void> check_encodable(const Params& params, std::size_t i, const std::vector<Oid>& types) {
  std::string scratch;
  return append_copy_field(scratch, params, i, types);
}

// The result must have been requested in binary format, since values are read as raw big-endian
// bytes. Column types are checked before the rows, so an unmapped type fails even when no rows
// came back.
Result<std::vector<Row>> decode_rows(const PGresult* result) {
  const int rows = PQntuples(result);
  const int cols = PQnfields(result);
  std::vector<Oid> types(static_cast<std::size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    types[static_cast<std::size_t>(c)] = PQftype(result, c);
    switch (types[static_cast<std::size_t>(c)]) {
      case kBoolOid: case kByteaOid: case kNameOid: case kTextOid: case kVarcharOid: case kUnknownOid:
      case kInt8Oid: case kInt4Oid: case kInt2Oid: case kFloat4Oid: case kFloat8Oid:
        break;
      default:
        return std::unexpected(KelnoError::storage("unmapped postgres column type " +
                                                   type_name(types[static_cast<std::size_t>(c)]) + " at index " +
                                                   std::to_string(c) + " \xE2\x80\x94 extend row_to_row"));
    }
  }
  std::vector<Row> out;
  out.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    Row row;
    row.values.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      // Must come before the length checks: libpq reports length 0 for a NULL, which a fixed-width
      // column would reject as malformed.
      if (PQgetisnull(result, r, c)) {
        row.values.emplace_back(nullptr);
        continue;
      }
      const char* p = PQgetvalue(result, r, c);
      const auto len = static_cast<std::size_t>(PQgetlength(result, r, c));
      const Oid t = types[static_cast<std::size_t>(c)];
      auto wrong = [&]() {
        return std::unexpected(KelnoError::storage("error deserializing column " + std::to_string(c) + ": " +
                                                   std::to_string(len) + " bytes are not a " + type_name(t)));
      };
      switch (t) {
        case kBoolOid:
          if (len != 1) return wrong();
          row.values.emplace_back(std::int64_t{p[0] != 0 ? 1 : 0});
          break;
        case kByteaOid: row.values.emplace_back(Bytes(p, p + len)); break;
        case kInt8Oid:
          if (len != 8) return wrong();
          row.values.emplace_back(static_cast<std::int64_t>(read_big_endian<std::uint64_t>(p)));
          break;
        case kInt4Oid:
          if (len != 4) return wrong();
          // The cast to the signed 32-bit type comes before widening so the sign carries over: FF
          // FF FF FE becomes -2, not 4294967294. The int2 case does the same at 16 bits.
          row.values.emplace_back(std::int64_t{static_cast<std::int32_t>(read_big_endian<std::uint32_t>(p))});
          break;
        case kInt2Oid:
          if (len != 2) return wrong();
          row.values.emplace_back(std::int64_t{static_cast<std::int16_t>(read_big_endian<std::uint16_t>(p))});
          break;
        case kFloat4Oid:
          if (len != 4) return wrong();
          row.values.emplace_back(static_cast<double>(std::bit_cast<float>(read_big_endian<std::uint32_t>(p))));
          break;
        case kFloat8Oid:
          if (len != 8) return wrong();
          row.values.emplace_back(std::bit_cast<double>(read_big_endian<std::uint64_t>(p)));
          break;
        // The remaining types that passed the column check are text-like. Building from the length
        // keeps any zero bytes inside the value.
        default: row.values.emplace_back(std::string(p, len)); break;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The whole string must be one decimal int64: "-12" gives -12, while "", "12a", " 5", "+5" and
// out-of-range numbers give nullopt. The pointer must not be null, as its length is measured
// first.
std::optional<std::int64_t> text_integer(const char* text) {
  std::int64_t v = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [at, ec] = std::from_chars(text, end, v);
  if (ec != std::errc{} || at != end) return std::nullopt;
  return v;
}

}  // namespace kelno::store::pg
