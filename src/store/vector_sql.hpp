#pragma once
// The store's vector SQL functions. A stored vector is a BLOB of
// little-endian float32 values.
//   vector32(x)               the text of a JSON array of numbers -> BLOB;
//                             a BLOB whose length is a multiple of 4 passes
//   vector_distance_cos(a, b) 1 - cos(a, b); 1 when either vector is all
//                             zeros (no direction, so never "nearest")
//   vector_dims(v)            the number of floats of a vector BLOB (NULL
//                             for anything else), named as on PostgreSQL
// NULL in gives NULL out; anything else malformed is an SQL error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kelno::store {

int register_vector_functions(sqlite3* db);

// The distance over two runs of n little-endian floats (no alignment
// required).
double cosine_distance(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

// Parses "[1, -2.5e3, ...]" into floats; none when it is not such an array
// of finite numbers, or empty.
std::optional<std::vector<float>> parse_vector_text(std::string_view text);

}  // namespace kelno::store
