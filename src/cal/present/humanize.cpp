#include "cal/present/humanize.hpp"

#include "cal/present/text_util.hpp"

namespace kelno::cal {

namespace humanize {
std::string humanize_time(std::int64_t t, std::int64_t now) {
  if (t == 0) return "unknown";
  if (now < t) return "in the future";
  // now >= t, so the difference only overflows when t is far negative.
  std::int64_t d = 0;
  if (__builtin_sub_overflow(now, t, &d)) return epoch_to_date_string(t);
  if (d < 60) return "just now";
  if (d < 3600) return std::to_string(d / 60) + "m ago";
  if (d < 86400) return std::to_string(d / 3600) + "h ago";
  if (d < 604800) return std::to_string(d / 86400) + "d ago";
  if (d < 2592000) return "~" + std::to_string(d / 604800) + "w ago";
  return epoch_to_date_string(t);
}
}  // namespace humanize

std::string humanize_relation(std::string_view text) {
  if (auto colon = text.find(':'); colon != std::string_view::npos) text.remove_prefix(colon + 1);
  std::string out(text);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

std::string epoch_to_date_string(std::int64_t secs) {
  // Days are counted by truncating division, as the date of a negative
  // second rounds toward the epoch.
  auto date = present_detail::civil_from_days(secs / 86400);
  std::string year = std::to_string(date.year < 0 ? -date.year : date.year);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  if (date.year < 0) year.insert(0, 1, '-');
  std::string out = year + "-";
  if (date.month < 10) out.push_back('0');
  out += std::to_string(date.month) + "-";
  if (date.day < 10) out.push_back('0');
  out += std::to_string(date.day);
  return out;
}

}  // namespace kelno::cal
