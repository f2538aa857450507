/*
 * Writes the loop's ADD and SUPERSEDE lines and takes a SUPERSEDE line apart again. Both writers
 * end the line with the fields as sorted JSON, and the parser cuts the text from the left: head,
 * hash, grain type, then the rest as JSON. A change to the written form has to be made in the
 * writer and the parser together.
 */
#include "loop/records/loop_cal.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"

namespace kelno::loop {

std::string cal_add(std::string_view grain_type, const core::Json& fields) {
  std::string out = "ADD ";
  out += grain_type;
  out.push_back(' ');
  core::append_sorted(out, fields);
  return out;
}

std::string cal_supersede(std::string_view hash, std::string_view grain_type, const core::Json& fields) {
  std::string out = "SUPERSEDE ";
  out += hash;
  out += " WITH ";
  out += grain_type;
  out.push_back(' ');
  core::append_sorted(out, fields);
  return out;
}

std::optional<OwnSupersede> parse_own_supersede(std::string_view text) {
  constexpr std::string_view kHead = "SUPERSEDE ";
  constexpr std::string_view kWith = " WITH ";
  const auto whole = core::trim_white_space(text);
  if (whole.size() < kHead.size() || !whole.starts_with(kHead)) return std::nullopt;
  const auto rest = whole.substr(kHead.size());
  // The first " WITH " is the split, so the same word inside a JSON string further right does no
  // harm. From "SUPERSEDE ab WITH fact {"k":1}" the hash is "ab" and the tail is "fact {"k":1}".
  const auto with = rest.find(kWith);
  if (with == std::string_view::npos) return std::nullopt;
  const auto hash = core::trim_white_space(rest.substr(0, with));
  const auto tail = core::trim_white_space(rest.substr(with + kWith.size()));
  // Only the first blank separates; later blanks belong to the JSON. A tail without one has no
  // fields and is refused.
  const auto blank = tail.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto grain_type = tail.substr(0, blank);
  const auto json = core::trim_white_space(tail.substr(blank + 1));
  auto value = core::parse_json(json, core::DuplicateKeys::Refuse);
  if (!value || !value->is_object()) return std::nullopt;
  return OwnSupersede{std::string(hash), std::string(grain_type), std::move(*value)};
}

}  // namespace kelno::loop
