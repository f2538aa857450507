#include <cstdint>
#include <string>

#include "run_core/cond/cond.hpp"

namespace kelno::run_core::cond {
namespace {

const core::Json* resolve(const Path& path, const core::Json& value) {
  const core::Json* current = &value;
  for (const std::string& segment : path) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(segment);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

bool truthy(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null: return false;
    case core::Json::value_t::boolean: return v.get<bool>();
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
    case core::Json::value_t::number_float: return v.get<double>() != 0.0;
    case core::Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case core::Json::value_t::array:
    case core::Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// The number's kind as the condition language sees it, from its value.
enum class NumberKind : std::uint8_t { NonNegative, Negative, Float };

NumberKind kind_of(const core::Json& v) {
  if (v.is_number_unsigned()) return NumberKind::NonNegative;
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
  return NumberKind::Float;
}

}  // namespace

bool json_equal(const core::Json& a, const core::Json& b) {
  if (a.is_number() && b.is_number()) {
    const NumberKind ka = kind_of(a);
    if (ka != kind_of(b)) return false;
    switch (ka) {
      case NumberKind::NonNegative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberKind::Float: return a.get<double>() == b.get<double>();
    }
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !json_equal(*ia, *ib)) return false;
    return true;
  }
  return a == b;
}

bool eval(const Cond& cond, const core::Json& value) {
  if (const auto* c = std::get_if<Compare>(&cond)) {
    const core::Json* found = resolve(c->path, value);
    const bool equal = found != nullptr && json_equal(*found, c->literal);
    if (found == nullptr) return c->op == CmpOp::Ne;
    return c->op == CmpOp::Eq ? equal : !equal;
  }
  if (const auto* e = std::get_if<Exists>(&cond)) return resolve(e->path, value) != nullptr;
  const auto& t = std::get<Truthy>(cond);
  const core::Json* found = resolve(t.path, value);
  const bool result = found != nullptr && truthy(*found);
  return t.negated ? !result : result;
}

}  // namespace kelno::run_core::cond
