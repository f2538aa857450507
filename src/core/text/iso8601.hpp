#pragma once
// Lenient readers of ISO 8601 dates and date-times into epoch milliseconds
// (UTC). Unreadable input gives no value; the caller decides what that means.
//
// Accepted forms, at fixed byte positions of the trimmed text:
//   YYYY-MM-DD                      the date at midnight UTC; anything after
//                                   byte 10 other than "T"/" " is ignored
//   YYYY-MM-DD[T ]hh:mm:ss          hours, minutes and seconds are added
//                                   unchecked (25:61:00 simply adds up)
//   ...[.fff...]                    the first three fraction digits; more
//                                   are cut, never rounded
//   ...[Z|z|+hh[:]mm|+hh|-...]      a zone; anything after it is ignored
// A day past the month's end carries into the next month (02-31 is 03-02
// in a leap year). The year field is four bytes and may carry a sign.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelno::core {

std::optional<std::int64_t> iso8601_to_ms(std::string_view text);

// Days since 1970-01-01 in the proleptic Gregorian calendar; `month` must be
// 1 to 12 (not checked).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace kelno::core
