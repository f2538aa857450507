#pragma once
// Fallible operations return values, never exceptions or sentinels.
#include <expected>
#include <utility>

#include "core/kelno_error.hpp"

namespace kelno::core {

template <class T>
using Result = std::expected<T, KelnoError>;

}  // namespace kelno::core

#define KELNO_CONCAT_INNER(a, b) a##b
#define KELNO_CONCAT(a, b) KELNO_CONCAT_INNER(a, b)

// KELNO_TRY(auto x, f()); binds the value of a successful result to `x`, or
// returns its error from the enclosing function. Works for every error
// family whose result type can be built from the propagated error.
#define KELNO_TRY(decl, expr) KELNO_TRY_IMPL(KELNO_CONCAT(kelno_try_, __LINE__), decl, expr)
#define KELNO_TRY_IMPL(tmp, decl, expr)                          \
  auto tmp = (expr);                                             \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()

// KELNO_TRY_VOID(f()); returns the error of a failed result, discards a value.
#define KELNO_TRY_VOID(expr) KELNO_TRY_VOID_IMPL(KELNO_CONCAT(kelno_try_, __LINE__), expr)
#define KELNO_TRY_VOID_IMPL(tmp, expr) \
  do {                                 \
    auto tmp = (expr);                 \
    if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  } while (false)
