#pragma once
// JSON reading and writing helpers shared by the policy and detection forms.
// 32-bit floats are read from any JSON number and written with the shortest
// digits that read back to the same 32-bit value.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/result.hpp"

namespace kelno::core::anon {

// The double whose shortest text is the shortest text of `value` as a
// 32-bit float (0.7f gives 0.7, not 0.699999988079071).
double widen_shortest(float value);

// A JSON number narrowed to 32 bits; beyond the single-precision range it
// becomes infinite.
float narrow_to_f32(const JsonNumber& number);

// A JSON number that must be a non-negative integer ("u64" in messages).
JsonResult<std::uint64_t> read_u64(JsonCursor& c);

// A JSON array read element by element with `read_one`, in order.
template <class T, class F>
JsonResult<std::vector<T>> read_list(JsonCursor& c, F&& read_one) {
  KELNO_TRY_VOID(c.begin_array());
  std::vector<T> out;
  while (true) {
    KELNO_TRY(const bool next, c.next_element());
    if (!next) break;
    KELNO_TRY(T item, read_one(c));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace kelno::core::anon
