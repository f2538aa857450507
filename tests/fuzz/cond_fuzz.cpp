// Edge conditions of run plans. The input is a condition, then (after a line
// holding only "---") a JSON value to test it on. A condition that parses
// is written back in its plain form (path, operator, literal) and must parse
// to the same condition; white space around it changes nothing; and the
// answers on the value agree with one another (== and != are opposites, a
// path that does not exist is neither true nor equal to anything).
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "run_core/cond/cond.hpp"
#include "fuzz_support.hpp"

using namespace kelno;
using namespace kelno::run_core::cond;

namespace {

std::string join(const Path& path) {
  std::string out;
  for (const auto& segment : path) {
    if (!out.empty()) out += '.';
    out += segment;
  }
  return out;
}

std::string render(const Cond& cond) {
  if (const auto* c = std::get_if<Compare>(&cond))
    return join(c->path) + (c->op == CmpOp::Eq ? " == " : " != ") + core::write_sorted(c->literal);
  if (const auto* e = std::get_if<Exists>(&cond)) return join(e->path) + " exists";
  const auto& t = std::get<Truthy>(cond);
  return (t.negated ? "!" : "") + join(t.path);
}

bool same(const Cond& a, const Cond& b) {
  if (a.index() != b.index()) return false;
  if (const auto* c = std::get_if<Compare>(&a)) {
    const auto& d = std::get<Compare>(b);
    return c->path == d.path && c->op == d.op && c->literal.type() == d.literal.type() &&
           json_equal(c->literal, d.literal);
  }
  return a == b;
}

const Path& path_of(const Cond& cond) {
  return std::visit([](const auto& c) -> const Path& { return c.path; }, cond);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const auto [text, value_text] = fuzz::split_once(fuzz::as_text(data, size), "\n---\n");
  const auto cond = parse(text);
  if (!cond) {
    FUZZ_CHECK(!cond.error().empty());
    return 0;
  }
  for (const Path::value_type& segment : path_of(*cond)) FUZZ_CHECK(!segment.empty());
  const std::string written = render(*cond);
  const auto again = parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*cond, *again));
  const auto padded = parse(" \t" + std::string(text) + "\n ");
  FUZZ_CHECK(padded.has_value() && same(*cond, *padded));
  FUZZ_CHECK(parse_path(join(path_of(*cond))) == path_of(*cond));

  const auto value = core::parse_json(value_text, core::DuplicateKeys::KeepLast);
  if (!value) return 0;
  const bool answer = eval(*cond, *value);
  FUZZ_CHECK(eval(*again, *value) == answer);
  const bool exists = eval(Exists{path_of(*cond)}, *value);
  if (const auto* c = std::get_if<Compare>(&*cond)) {
    Compare flipped = *c;
    flipped.op = c->op == CmpOp::Eq ? CmpOp::Ne : CmpOp::Eq;
    FUZZ_CHECK(eval(flipped, *value) == !answer);
    if (c->op == CmpOp::Eq && answer) FUZZ_CHECK(exists);
  } else if (const auto* t = std::get_if<Truthy>(&*cond)) {
    FUZZ_CHECK(eval(Truthy{t->path, !t->negated}, *value) == !answer);
    if (!t->negated && answer) FUZZ_CHECK(exists);
  }
  FUZZ_CHECK(json_equal(*value, *value));
  return 0;
}
