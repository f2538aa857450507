/*
 * Converts between grain type words and the enumerators for one kind or many, with the core
 * registry as the source of names. Parsing lower-cases ASCII letters into a stack buffer and
 * compares the result with each registry entry. The casts in both directions need these enums to
 * share their numbering with core::GrainType.
 */
#include "cal/ast/grain_type_name.hpp"

#include <string>

#include "core/grain/grain_type.hpp"

namespace kelno::cal {
namespace {

// Longer than any accepted word; such words are refused without copying.
constexpr std::size_t kMaxWord = 16;

bool lower_copy(std::string_view word, char (&buf)[kMaxWord], std::size_t& len) {
  // The length test keeps the loop inside buf: 16 characters fit, 17 are refused. No terminator is
  // written, so callers must use len.
  if (word.empty() || word.size() > kMaxWord) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  len = word.size();
  return true;
}

}  // namespace

std::optional<GrainTypePlural> parse_grain_type_plural(std::string_view word) {
  char buf[kMaxWord];
  std::size_t len = 0;
  if (!lower_copy(word, buf, len)) return std::nullopt;
  std::string_view w(buf, len);
  // All is matched by hand, apart from the registry's own words.
  if (w == "all" || w == "grains" || w == "*") return GrainTypePlural::All;
  for (const auto& meta : core::registry::all()) {
    if (w == meta.name || w == meta.plural) return static_cast<GrainTypePlural>(meta.grain_type);
  }
  return std::nullopt;
}

std::string_view as_str(GrainTypePlural t) {
  // Must come before the cast, which is meant for single grain types.
  if (t == GrainTypePlural::All) return "*";
  return core::registry::meta(static_cast<core::GrainType>(t)).plural;
}

std::string_view json_name(GrainTypePlural t) {
  return t == GrainTypePlural::All ? std::string_view("all") : as_str(t);
}

std::optional<GrainTypeSingular> parse_grain_type_singular(std::string_view word) {
  char buf[kMaxWord];
  std::size_t len = 0;
  if (!lower_copy(word, buf, len)) return std::nullopt;
  std::string_view w(buf, len);
  for (const auto& meta : core::registry::all()) {
    // "trigger" therefore gives none here, though the plural parser accepts it.
    if (meta.grain_type == core::GrainType::Trigger) continue;
    if (w == meta.name) return static_cast<GrainTypeSingular>(meta.grain_type);
  }
  return std::nullopt;
}

std::string_view as_str(GrainTypeSingular t) {
  return core::registry::meta(static_cast<core::GrainType>(t)).name;
}

}  // namespace kelno::cal
