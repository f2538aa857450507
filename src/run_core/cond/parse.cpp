#include <string>

#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "run_core/cond/cond.hpp"

namespace kelno::run_core::cond {
namespace {

bool is_segment_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::expected<Cond, std::string> parse_compare(std::string_view text, std::size_t at, CmpOp op) {
  const std::string_view op_text = op == CmpOp::Eq ? "==" : "!=";
  auto path = parse_path(core::trim_white_space(text.substr(0, at)));
  if (!path) return std::unexpected(std::move(path).error());
  const std::string_view rhs = core::trim_white_space(text.substr(at + 2));
  if (rhs.empty()) return std::unexpected("'" + std::string(op_text) + "' needs a JSON literal on the right");
  auto literal = core::parse_json(rhs);
  if (!literal)
    return std::unexpected("right side of '" + std::string(op_text) +
                           "' must be a JSON literal (string/number/true/false/null): " + literal.error().to_string());
  if (literal->is_array() || literal->is_object())
    return std::unexpected(std::string("object/array literals are not in the v1 grammar"));
  return Compare{std::move(*path), std::move(*literal), op};
}

}  // namespace

std::expected<Path, std::string> parse_path(std::string_view text) {
  Path out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    bool ok = !piece.empty();
    for (char c : piece) ok = ok && is_segment_char(c);
    if (!ok)
      return std::unexpected("path '" + std::string(text) + "' is invalid: segments are [A-Za-z0-9_-]+ joined by '.'");
    out.emplace_back(piece);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::expected<Cond, std::string> parse(std::string_view raw) {
  const std::string_view text = core::trim_white_space(raw);
  if (text.empty()) return std::unexpected(std::string("empty condition"));
  const std::size_t eq = text.find("==");
  const std::size_t ne = text.find("!=");
  if (eq != std::string_view::npos || ne != std::string_view::npos)
    return eq < ne ? parse_compare(text, eq, CmpOp::Eq) : parse_compare(text, ne, CmpOp::Ne);
  constexpr std::string_view kExists = " exists";
  if (text.size() >= kExists.size() && text.ends_with(kExists)) {
    auto path = parse_path(core::trim_white_space(text.substr(0, text.size() - kExists.size())));
    if (!path) return std::unexpected(std::move(path).error());
    return Exists{std::move(*path)};
  }
  const bool negated = text.front() == '!';
  auto path = parse_path(negated ? core::trim_white_space(text.substr(1)) : text);
  if (!path) return std::unexpected(std::move(path).error());
  return Truthy{std::move(*path), negated};
}

}  // namespace kelno::run_core::cond
