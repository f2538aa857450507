/*
 * Defines the SQL functions that build, measure and compare stored vectors, and registers them on
 * a connection. The SQL wrappers check argument types and sizes, then hand the work to
 * `parse_vector_text` and `cosine_distance`, which other code can also call directly. Vectors pass
 * between the functions as BLOBs of raw floats, so text has to go through `vector32` before it can
 * be compared.
 */
#include "store/vector_sql.hpp"

#include <sqlite3.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kelno::store {
namespace {

static_assert(std::endian::native == std::endian::little,
              "stored vectors are little-endian float32, read in place");

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies the bytes because a BLOB pointer need not be aligned for float.
inline float load(const std::uint8_t* p) {
  float f;
  std::memcpy(&f, p, sizeof f);
  return f;
}

void vector32(sqlite3_context* ctx, int, sqlite3_value** argv) {
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      sqlite3_result_null(ctx);
      return;
    case SQLITE_BLOB: {
      const int n = sqlite3_value_bytes(argv[0]);
      // A BLOB of 8 bytes passes as two floats; 6 bytes or none is an error. The contents are not
      // examined, so unlike text a BLOB may carry NaN or infinity.
      if (n == 0 || n % 4 != 0) {
        sqlite3_result_error(ctx, "vector32: a vector BLOB holds a non-zero multiple of 4 bytes", -1);
        return;
      }
      sqlite3_result_value(ctx, argv[0]);
      return;
    }
    case SQLITE_TEXT: {
      // The text is fetched before its length, since the fetch may convert the value's encoding
      // and so change the byte count.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
      const int n = sqlite3_value_bytes(argv[0]);
      auto floats = parse_vector_text(std::string_view(text, static_cast<std::size_t>(n)));
      if (!floats) {
        sqlite3_result_error(ctx, "vector32: expected a non-empty JSON array of finite numbers", -1);
        return;
      }
      // SQLITE_TRANSIENT makes SQLite take its own copy; `floats` is destroyed on return.
      sqlite3_result_blob64(ctx, floats->data(), floats->size() * sizeof(float), SQLITE_TRANSIENT);
      return;
    }
    default:
      sqlite3_result_error(ctx, "vector32: expected the text of a JSON array or a vector BLOB", -1);
  }
}

void distance_cos(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  if (sqlite3_value_type(argv[0]) != SQLITE_BLOB || sqlite3_value_type(argv[1]) != SQLITE_BLOB) {
    sqlite3_result_error(ctx, "vector_distance_cos: both arguments must be vectors", -1);
    return;
  }
  const auto* a = static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[0]));
  const int na = sqlite3_value_bytes(argv[0]);
  const auto* b = static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[1]));
  const int nb = sqlite3_value_bytes(argv[1]);
  // Widths must match exactly: one vector of another width makes the whole statement fail, so
  // callers filter by width first.
  if (na != nb || na == 0 || na % 4 != 0) {
    sqlite3_result_error(ctx, "vector_distance_cos: the vectors differ in dimension or are malformed", -1);
    return;
  }
  sqlite3_result_double(ctx, cosine_distance(a, b, static_cast<std::size_t>(na) / 4));
}

}  // namespace

double cosine_distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  // Independent lanes let the compiler keep the three sums in vector
  // registers without reassociating a single accumulator.
  constexpr std::size_t kLanes = 16;
  // Whole blocks of 16 are summed in float, the lane totals and the remainder in double: 20 values
  // make one block and a tail of four. Lane count and summing order affect rounding, and the
  // matrix scan has to give the same distances as this function.
  float dot[kLanes] = {};
  float aa[kLanes] = {};
  float bb[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    // One block copy per operand: the loads are unaligned-safe and the lane
    // loop below then works on plain local arrays, which vectorises.
    float x[kLanes];
    float y[kLanes];
    std::memcpy(x, a + 4 * i, sizeof x);
    std::memcpy(y, b + 4 * i, sizeof y);
    for (std::size_t k = 0; k < kLanes; ++k) {
      dot[k] += x[k] * y[k];
      aa[k] += x[k] * x[k];
      bb[k] += y[k] * y[k];
    }
  }
  double d = 0, sa = 0, sb = 0;
  for (std::size_t k = 0; k < kLanes; ++k) {
    d += dot[k];
    sa += aa[k];
    sb += bb[k];
  }
  for (; i < n; ++i) {
    const double x = load(a + 4 * i);
    const double y = load(b + 4 * i);
    d += x * y;
    sa += x * x;
    sb += y * y;
  }
  // Avoids dividing by zero. Otherwise [3, 4] against [4, 3] gives 1 - 24 / sqrt(25 * 25) = 0.04.
  // A NaN result reaches SQL as NULL, which sorts first.
  if (sa == 0 || sb == 0) return 1.0;
  return 1.0 - d / std::sqrt(sa * sb);
}

std::optional<std::vector<float>> parse_vector_text(std::string_view text) {
  std::vector<float> out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && is_ws(text[i])) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  out.reserve(text.size() / 4);
  for (;;) {
    skip();
    float v = 0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    // `from_chars` would accept "inf" and "nan", which JSON does not have. A signed "-inf" gets
    // past this test and is refused by the `isfinite` check.
    if (first < last && (*first == '+' || *first == 'i' || *first == 'n' || *first == 'I' || *first == 'N'))
      return std::nullopt;
    auto [ptr, ec] = std::from_chars(first, last, v);
    // Also refuses "[]" and "[1,]", where no number follows, and "1e39", which is beyond the range
    // of float.
    if (ec != std::errc{} || ptr == first || !std::isfinite(v)) return std::nullopt;
    out.push_back(v);
    i = static_cast<std::size_t>(ptr - text.data());
    skip();
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] == ']') {
      ++i;
      break;
    }
    return std::nullopt;
  }
  skip();
  // Whitespace may follow the closing bracket, but nothing else: "[1] 2" is refused.
  if (i != text.size()) return std::nullopt;
  return out;
}

namespace {

// vector_dims(v): the width of a stored vector, as the PostgreSQL vector
// type names it, so that one statement filters by width on both backends.
void vector_dims(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Gives NULL where `vector32` would raise an error, so a width filter skips such rows. The
  // division drops a remainder: 10 bytes count as 2.
  if (sqlite3_value_type(argv[0]) != SQLITE_BLOB) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_int64(ctx, sqlite3_value_bytes(argv[0]) / static_cast<int>(sizeof(float)));
}

}  // namespace

int register_vector_functions(sqlite3* db) {
  // The deterministic flag lets SQLite compute a call with constant arguments once per statement,
  // so the query vector's text need not be parsed again for each row.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "vector32", 1, kFlags, nullptr, vector32, nullptr, nullptr, nullptr);
  // Stops at the first failure and returns its code; functions registered before it stay on the
  // connection.
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "vector_dims", 1, kFlags, nullptr, vector_dims, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_create_function_v2(db, "vector_distance_cos", 2, kFlags, nullptr, distance_cos, nullptr,
                                    nullptr, nullptr);
}

}  // namespace kelno::store
