/*
 * Turns one value and one parsed filter into a new value. apply_filter finds the filter's name in
 * kFilters and calls the function stored there, and every such function shares one signature; only
 * truncate and relative read the context. Filters that take a single argument read f.arg, the
 * whole argument text, while those that may take several read the split pieces in f.args. The
 * functions keep no state of their own, though match takes its compiled regex from the same
 * pattern cache the parser fills. They apply their own fallbacks to bad arguments instead of
 * relying on the parser's checks.
 */
#include "cal/present/template_filters.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <re2/re2.h>
#include <unicode/ustring.h>

#include "cal/present/humanize.hpp"
#include "cal/present/pattern_cache.hpp"
#include "cal/present/text_util.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::cal {
namespace {

using present_detail::char_count;
using present_detail::compact_json;
using present_detail::parse_unsigned;
using present_detail::prefix_on_boundary;
using present_detail::trim_ws;

// Used when truncate has no argument or one that does not parse as a number.
constexpr std::uint64_t kDefaultTruncate = 80;

// The display text cut to the filter input cap on a character boundary.
std::string capped_text(const ResolvedValue& v) {
  std::string text = v.to_display();
  if (text.size() > kFilterInputCap) text.resize(prefix_on_boundary(text, kFilterInputCap).size());
  return text;
}

// A Number cut toward zero, saturating; NaN gives 0.
std::int64_t trunc_saturating(double d) {
  if (std::isnan(d)) return 0;
  // The bound is 2^63, the first double above the int64 maximum, so >= is needed here. The
  // minimum, -2^63, is itself a double that fits, so the next test uses a plain <. Casting a
  // double outside the range would be undefined behaviour; both infinities are caught by these two
  // tests.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Only the two numeric kinds count as a time. Text that merely looks like a number gives nullopt,
// and date and relative then pass it through unchanged.
std::optional<std::int64_t> as_epoch(const ResolvedValue& v) {
  if (const auto* d = std::get_if<double>(&v.value)) return trunc_saturating(*d);
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) return *i;
  return std::nullopt;
}

// The result is Text whatever the input was, so a filter applied to it afterwards no longer sees a
// number or a list.
ResolvedValue pass_through(const ResolvedValue& v) { return ResolvedValue::text(v.to_display()); }

// Full Unicode case mapping in the root locale (final sigma included).
std::string change_case(const std::string& text, bool upper) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // Each conversion below runs twice: first with no buffer to learn the length, then into a buffer
  // of that length plus one for the terminator. Ill-formed UTF-8 is replaced by U+FFFD and does
  // not fail the call.
  u_strFromUTF8WithSub(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &err);
  // A length query reports U_BUFFER_OVERFLOW_ERROR as its normal outcome, so that code is let
  // through. It still counts as a failure to ICU, which makes later calls do nothing, so err has
  // to be reset before each new call. Any real failure returns the text unchanged.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return text;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(src.data(), len16 + 1, nullptr, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return text;
  auto map = [&](UChar* dest, int32_t cap, UErrorCode* e) {
    return upper ? u_strToUpper(dest, cap, src.data(), len16, "", e)
                 : u_strToLower(dest, cap, src.data(), len16, "", e);
  };
  err = U_ZERO_ERROR;
  // The mapped length must be measured, not taken from the source, because case mapping can change
  // it: upper-casing the single unit of "ß" gives the two units of "SS".
  int32_t mapped_len = map(nullptr, 0, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return text;
  std::vector<UChar> mapped(static_cast<std::size_t>(mapped_len) + 1);
  err = U_ZERO_ERROR;
  map(mapped.data(), mapped_len + 1, &err);
  if (U_FAILURE(err)) return text;
  err = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, mapped.data(), mapped_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return text;
  std::string out(static_cast<std::size_t>(len8) + 1, '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8 + 1, nullptr, mapped.data(), mapped_len, &err);
  if (U_FAILURE(err)) return text;
  // Drops the extra byte that was reserved for the terminator, so the string's size is the text
  // alone.
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Scalars keep their kind, so a number fetched by get can still go into date or percent. Arrays
// and objects become compact JSON text, and null falls to the default branch as Missing.
ResolvedValue from_json(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::boolean: return ResolvedValue::boolean(v.get<bool>());
    case core::Json::value_t::number_integer: return ResolvedValue::integer(v.get<std::int64_t>());
    case core::Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // An unsigned value above the int64 maximum would turn negative in the cast.
      // 9223372036854775808 therefore becomes a Number, at the cost of exact low digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return ResolvedValue::integer(static_cast<std::int64_t>(u));
      return ResolvedValue::number(static_cast<double>(u));
    }
    case core::Json::value_t::number_float: return ResolvedValue::number(v.get<double>());
    case core::Json::value_t::string: return ResolvedValue::text(v.get<std::string>());
    case core::Json::value_t::array:
    case core::Json::value_t::object: return ResolvedValue::text(compact_json(v));
    default: return ResolvedValue::missing();
  }
}

// Walks the parsed JSON one dotted segment at a time. With {"a":[{"b":7}]} and the path a.0.b it
// enters key a, then index 0, then key b, and returns Integer 7. Text that does not parse, an
// absent key, a bad index, or a scalar with segments still left all give Missing. When a key is
// repeated, its last value counts.
ResolvedValue get_path(const std::string& text, std::string_view path) {
  auto parsed = core::parse_json(text, core::DuplicateKeys::KeepLast);
  if (!parsed) return ResolvedValue::missing();
  // Points into parsed, which must stay alive until from_json has built the result.
  const core::Json* at = &*parsed;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (++segments > kMaxGetSegments) return ResolvedValue::missing();
    if (at->is_object()) {
      auto it = at->find(seg);
      if (it == at->end()) return ResolvedValue::missing();
      at = &*it;
    } else if (at->is_array()) {
      auto idx = parse_unsigned(seg);
      if (!idx || *idx >= at->size()) return ResolvedValue::missing();
      at = &(*at)[static_cast<std::size_t>(*idx)];
    } else {
      return ResolvedValue::missing();
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return from_json(*at);
}

// Runs the pattern unanchored, so it may match anywhere in the text, and returns one group; group
// 0, the default, is the whole match. On "AB-12" the pattern ([A-Z]+)-([0-9]+) with group 2 gives
// "12". No match, no such group and an unusable pattern all give empty text.
std::string match_text(const std::string& text, const Filter& f) {
  if (f.args.empty() || f.args[0].empty()) return "";
  std::uint64_t group = f.args.size() >= 2 ? parse_unsigned(f.args[1]).value_or(0) : 0;
  auto re = cached_pattern(f.args[0]);
  if (!re) return "";
  // Must come before the cast to int and the vector below: a huge group number would otherwise
  // overflow the cast or size an enormous vector.
  if (group > static_cast<std::uint64_t>(re->NumberOfCapturingGroups())) return "";
  // RE2 fills slots from 0 upwards, so reaching group 2 takes three slots.
  const int nsub = static_cast<int>(group) + 1;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(nsub));
  re2::StringPiece input(text.data(), text.size());
  if (!re->Match(input, 0, input.size(), re2::RE2::UNANCHORED, sub.data(), nsub)) return "";
  const re2::StringPiece& g = sub[static_cast<std::size_t>(group)];
  // A group that took no part in the match, such as the unused side of an alternation, has a null
  // data pointer.
  if (g.data() == nullptr) return "";
  return std::string(g.data(), g.size());
}

}  // namespace

// Problems are reported as visible text in the output, since the return type has no room for an
// error. For secs = 90061 the day number is 1 and the remainder 3661, which gives 1970-01-02 and
// 01:01:01.
std::string format_epoch(std::int64_t secs, std::string_view format) {
  if (secs < 0) return "<invalid date>";
  if (format.size() > kMaxDateFormatBytes) return "<format too long>";
  auto date = present_detail::civil_from_days(secs / 86400);
  std::int64_t rem = secs % 86400;
  auto two = [](std::int64_t v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
  };
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the end is copied as it stands; without this test the next line would read past
    // the end of the format.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char spec = format[i + 1];
    switch (spec) {
      case 'Y': {
        std::string y = std::to_string(date.year);
        if (y.size() < 4) y.insert(0, 4 - y.size(), '0');
        out += y;
        break;
      }
      case 'm': out += two(date.month); break;
      case 'd': out += two(date.day); break;
      case 'H': out += two(rem / 3600); break;
      case 'M': out += two(rem / 60 % 60); break;
      case 'S': out += two(rem % 60); break;
      // An unknown specifier is kept with its percent sign, so %q comes out as %q.
      default: out.push_back('%'); out.push_back(spec); break;
    }
    ++i;
  }
  return out;
}

namespace templates {
// Each unit is a truncating division, so ages round down: 10 days is "1w ago" and 360 days is
// "12mo ago". Only ages from 24 up to 48 hours read "yesterday". A t later than now gives a
// negative age, which the first branch shows as "0m ago".
std::string humanize_time(std::int64_t t, std::int64_t now_secs) {
  if (t > 100'000'000'000) t /= 1000;
  std::int64_t e = 0;
  // A difference that does not fit in 64 bits is pinned to the end it overflowed towards, so a far
  // future t still lands in the minutes branch and a far past one in the years branch.
  if (__builtin_sub_overflow(now_secs, t, &e))
    e = now_secs < t ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  if (e < 3600) return std::to_string(std::max<std::int64_t>(e / 60, 0)) + "m ago";
  if (e < 86400) return std::to_string(e / 3600) + "h ago";
  if (e < 604800) return e < 172800 ? "yesterday" : std::to_string(e / 86400) + "d ago";
  if (e < 2592000) return std::to_string(e / 604800) + "w ago";
  if (e < 31536000) return std::to_string(e / 2592000) + "mo ago";
  return std::to_string(e / 31536000) + "y ago";
}
}  // namespace templates

namespace {

ResolvedValue filter_truncate(const ResolvedValue& value, const Filter& f, const TemplateContext& context) {
  std::uint64_t n = f.arg ? parse_unsigned(*f.arg).value_or(kDefaultTruncate) : kDefaultTruncate;
  if (context.disclosure == DisclosureLevel::Headlines) n = std::min<std::uint64_t>(n, 80);
  if (context.disclosure == DisclosureLevel::Summary) n = std::min<std::uint64_t>(n, 40);
  std::string text = value.to_display();
  // Text that already fits is returned whole; the three dots are added only after a cut and are
  // not counted in n.
  if (char_count(text) <= n) return ResolvedValue::text(std::move(text));
  std::size_t cut = 0;
  // Counts the bytes that start a UTF-8 character, skipping continuation bytes (10xxxxxx), and
  // stops at the start of character n + 1. For "héllo" and n = 2 it stops at byte 3, giving
  // "hé..." with the two-byte é intact.
  for (std::uint64_t seen = 0; cut < text.size(); ++cut) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  text.resize(cut);
  return ResolvedValue::text(text + "...");
}

ResolvedValue filter_date(const ResolvedValue& value, const Filter& f, const TemplateContext&) {
  auto ms = as_epoch(value);
  if (!ms) return pass_through(value);
  std::int64_t secs = *ms / 1000;
  // Division truncates toward zero, so a negative remainder needs one more second off to round
  // down. -1 ms becomes second -1 and prints as an invalid date; without this step it would become
  // second 0 and print as 1970-01-01.
  if (*ms % 1000 < 0) --secs;
  return ResolvedValue::text(format_epoch(secs, f.arg ? std::string_view(*f.arg) : "%Y-%m-%d"));
}

ResolvedValue filter_relative(const ResolvedValue& value, const Filter&, const TemplateContext& context) {
  auto t = as_epoch(value);
  if (!t) return pass_through(value);
  return ResolvedValue::text(humanize::humanize_time(*t, context.now_secs));
}

ResolvedValue filter_humanize(const ResolvedValue& value, const Filter&, const TemplateContext&) {
  return ResolvedValue::text(humanize_relation(value.to_display()));
}

// A Number is read as a fraction and an Integer as a whole multiple: 0.256 gives "25%", cut and
// not rounded, while Integer 5 gives "500%". A Number below zero shows as "0%", but a negative
// Integer keeps its sign.
ResolvedValue filter_percent(const ResolvedValue& value, const Filter&, const TemplateContext&) {
  if (const auto* d = std::get_if<double>(&value.value)) {
    double p = *d * 100.0;
    // NaN has to go first: std::clamp would return it unchanged, and casting it to an integer is
    // undefined.
    if (std::isnan(p)) p = 0.0;
    p = std::clamp(p, 0.0, 4294967295.0);
    return ResolvedValue::text(std::to_string(static_cast<std::uint64_t>(p)) + "%");
  }
  if (const auto* i = std::get_if<std::int64_t>(&value.value)) {
    // A product past the 64-bit range saturates instead of wrapping to a
    // number of the wrong sign.
    std::int64_t p = 0;
    if (__builtin_mul_overflow(*i, std::int64_t{100}, &p))
      p = *i < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return ResolvedValue::text(std::to_string(p) + "%");
  }
  return pass_through(value);
}

ResolvedValue filter_uppercase(const ResolvedValue& value, const Filter&, const TemplateContext&) {
  return ResolvedValue::text(change_case(value.to_display(), true));
}

ResolvedValue filter_lowercase(const ResolvedValue& value, const Filter&, const TemplateContext&) {
  return ResolvedValue::text(change_case(value.to_display(), false));
}

// Chooses by the stored kind: text is quoted, a list becomes a bracketed array of quoted items,
// Missing becomes null, and the rest use their display text without quotes. The result is itself
// Text, so a second json filter would quote it again.
ResolvedValue filter_json(const ResolvedValue& value, const Filter&, const TemplateContext&) {
  return std::visit(
      [&](const auto& v) -> ResolvedValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return ResolvedValue::text(json_quote(v));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string out = "[";
          for (std::size_t k = 0; k < v.size(); ++k) {
            if (k > 0) out.push_back(',');
            out += json_quote(v[k]);
          }
          return ResolvedValue::text(out + "]");
        } else if constexpr (std::is_same_v<T, ResolvedValue::Missing>) {
          return ResolvedValue::text("null");
        } else {
          return ResolvedValue::text(value.to_display());
        }
      },
      value.value);
}

// A truthy value is returned as it is, with its kind, so later filters can still treat it as a
// number or list. The replacement is Text, empty when no argument was given.
ResolvedValue filter_default(const ResolvedValue& value, const Filter& f, const TemplateContext&) {
  if (value.truthy()) return value;
  return ResolvedValue::text(f.arg.value_or(std::string()));
}

// The separator is f.arg, the whole argument, so a comma inside it survives; f.args would have
// split an unquoted one. An empty list gives empty text.
ResolvedValue filter_join(const ResolvedValue& value, const Filter& f, const TemplateContext&) {
  const auto* list = std::get_if<std::vector<std::string>>(&value.value);
  if (list == nullptr) return pass_through(value);
  std::string sep = f.arg.value_or(", ");
  std::string out;
  for (std::size_t k = 0; k < list->size(); ++k) {
    if (k > 0) out += sep;
    out += (*list)[k];
  }
  return ResolvedValue::text(std::move(out));
}

ResolvedValue filter_first_line(const ResolvedValue& value, const Filter&, const TemplateContext&) {
  std::string text = capped_text(value);
  // Stopping at either character leaves no stray carriage return on text with CRLF line ends. Text
  // that begins with a line break gives an empty result.
  std::size_t end = text.find_first_of("\n\r");
  if (end != std::string::npos) text.resize(end);
  return ResolvedValue::text(std::move(text));
}

ResolvedValue filter_split(const ResolvedValue& value, const Filter& f, const TemplateContext&) {
  // An empty separator would be found at the current position every time, and the loop below would
  // step through its index without moving on.
  if (f.args.empty() || f.args[0].empty()) return ResolvedValue::text("");
  std::uint64_t index = f.args.size() >= 2 ? parse_unsigned(f.args[1]).value_or(0) : 0;
  std::string text = capped_text(value);
  const std::string& sep = f.args[0];
  std::size_t start = 0;
  for (std::uint64_t k = 0;; ++k) {
    std::size_t at = text.find(sep, start);
    // The piece is returned before the end-of-text test, so the last piece, which has no separator
    // after it, is still reachable. For "a,b,c" and index 1 the second pass searches from 2, finds
    // the comma at 3 and returns "b". An index past the last piece gives empty text as soon as the
    // separators run out, however large it is.
    if (k == index) {
      std::string_view piece = std::string_view(text).substr(start, at == std::string::npos ? std::string::npos : at - start);
      return ResolvedValue::text(std::string(trim_ws(piece)));
    }
    if (at == std::string::npos) return ResolvedValue::text("");
    start = at + sep.size();
  }
}

ResolvedValue filter_strip_prefix(const ResolvedValue& value, const Filter& f, const TemplateContext&) {
  std::string text = capped_text(value);
  if (!f.args.empty() && text.starts_with(f.args[0])) text.erase(0, f.args[0].size());
  return ResolvedValue::text(std::move(text));
}

// The suffix is compared with the end of the capped text, so for input over the cap that is the
// cut point and not the real end.
ResolvedValue filter_strip_suffix(const ResolvedValue& value, const Filter& f, const TemplateContext&) {
  std::string text = capped_text(value);
  if (!f.args.empty() && text.ends_with(f.args[0])) text.resize(text.size() - f.args[0].size());
  return ResolvedValue::text(std::move(text));
}

ResolvedValue filter_between(const ResolvedValue& value, const Filter& f, const TemplateContext&) {
  if (f.args.size() < 2 || f.args[0].empty() || f.args[1].empty()) return ResolvedValue::text("");
  std::string text = capped_text(value);
  std::size_t open = text.find(f.args[0]);
  if (open == std::string::npos) return ResolvedValue::text("");
  // The search for the closing delimiter begins after the opening one, so both may be the same
  // string: "*" and "*" on "a*b*c" give "b". The nearest closing delimiter wins, and the result is
  // not trimmed.
  std::size_t from = open + f.args[0].size();
  std::size_t close = text.find(f.args[1], from);
  if (close == std::string::npos) return ResolvedValue::text("");
  return ResolvedValue::text(text.substr(from, close - from));
}

ResolvedValue filter_match(const ResolvedValue& value, const Filter& f, const TemplateContext&) {
  return ResolvedValue::text(match_text(capped_text(value), f));
}

ResolvedValue filter_get(const ResolvedValue& value, const Filter& f, const TemplateContext&) {
  if (f.args.empty() || f.args[0].empty()) return ResolvedValue::missing();
  return get_path(capped_text(value), f.args[0]);
}

using FilterFn = ResolvedValue (*)(const ResolvedValue&, const Filter&, const TemplateContext&);

struct NamedFilter {
  std::string_view name;
  FilterFn apply;
};

// A linear scan: for seventeen short names it costs what a chain of string
// comparisons would, and there is no index to build or keep.
constexpr NamedFilter kFilters[] = {
    {"truncate", filter_truncate},
    {"date", filter_date},
    {"relative", filter_relative},
    {"humanize", filter_humanize},
    {"percent", filter_percent},
    {"uppercase", filter_uppercase},
    {"lowercase", filter_lowercase},
    {"json", filter_json},
    {"default", filter_default},
    {"join", filter_join},
    {"first_line", filter_first_line},
    {"split", filter_split},
    {"strip_prefix", filter_strip_prefix},
    {"strip_suffix", filter_strip_suffix},
    {"between", filter_between},
    {"match", filter_match},
    {"get", filter_get},
};

}  // namespace

std::expected<ResolvedValue, CalError> apply_filter(const ResolvedValue& value, const Filter& f,
                                                    const TemplateContext& context) {
  // These names must stay the same as the list in template_filter_names. A name present only there
  // would pass the parser and then fail here with UnknownTemplateFilter.
  for (const NamedFilter& filter : kFilters)
    if (filter.name == f.name) return filter.apply(value, f, context);
  return std::unexpected(CalError(CalErrorKind::UnknownTemplateFilter, {f.name}));
}

}  // namespace kelno::cal
