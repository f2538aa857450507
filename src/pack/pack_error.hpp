#pragma once
// The one error of pack validation and installation. Five coded refusals
// (PCK-E001 to PCK-E005) and a wrapped store or authorization error that
// keeps its own code, so a host can switch on `code()` alone.
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/kelno_error.hpp"

namespace kelno::pack {

class PackError {
 public:
  struct Invalid { std::string message; };
  struct HashMismatch { std::string file, expected, built; };
  struct Unresolved { std::string message; };
  struct Diverged { std::string message; };
  struct PinRefused { std::string message; };
  struct Store { core::KelnoError error; };
  using Variant = std::variant<Invalid, HashMismatch, Unresolved, Diverged, PinRefused, Store>;

  PackError(Variant value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  static PackError invalid(std::string message) { return PackError(Invalid{std::move(message)}); }
  static PackError hash_mismatch(std::string file, std::string expected, std::string built) {
    return PackError(HashMismatch{std::move(file), std::move(expected), std::move(built)});
  }
  static PackError unresolved(std::string message) { return PackError(Unresolved{std::move(message)}); }
  static PackError diverged(std::string message) { return PackError(Diverged{std::move(message)}); }
  static PackError pin_refused(std::string message) { return PackError(PinRefused{std::move(message)}); }
  static PackError store(core::KelnoError error) { return PackError(Store{std::move(error)}); }

  const Variant& value() const { return value_; }
  // "PCK-E001" … "PCK-E005", or the wrapped error's own code.
  std::string code() const;
  // The text a host shows: code first for the coded variants, the wrapped
  // error's own display text for Store.
  std::string to_string() const;

 private:
  Variant value_;
};

template <class T>
using PackResult = std::expected<T, PackError>;

// A pack that did not fit in the memory the process may use, wherever it
// ran out (reading, building, or installing under the store mutex): refused
// as any unreadable pack is (PCK-E001); the handle goes on answering.
PackError exhausted_pack();

// The PackError a plain failure message calls for, judged by its words
// (used on the failure text of a bundle import). Never fails.
PackError classify(std::string message);

}  // namespace kelno::pack
