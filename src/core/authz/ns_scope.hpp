#pragma once
// The three rules applied to namespace texts:
//   - a read scope names one exact namespace, or a base namespace with all
//     of its descendants, written with one trailing '*' after a separator
//     ("org.*", "org/*", "org-*");
//   - an operation that needs one exact namespace refuses any '*';
//   - a grain write also refuses white space and invisible characters,
//     which would make the namespace unspellable for every reader.
// Namespaces are compared byte for byte: no folding, normalising or
// trimming. All refusals are VAL-E001. Stateless; any thread.
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"

namespace kelno::core {

class NsScope {
 public:
  struct Exact {
    std::string namespace_;
    friend bool operator==(const Exact&, const Exact&) = default;
  };
  // As built by parse: `base` is non-empty and has no '*'; `separator` is
  // neither a letter nor a digit.
  struct Prefix {
    std::string base;
    char32_t separator = U'.';
    friend bool operator==(const Prefix&, const Prefix&) = default;
  };

  explicit NsScope(Exact exact);
  explicit NsScope(Prefix prefix);

  // No '*': an exact scope (the empty pattern included). Otherwise exactly
  // one '*', last, after a non-alphanumeric separator and a non-empty base.
  static Result<NsScope> parse(std::string_view pattern);

  // Exact: equal bytes. Prefix: the base itself, or the base followed by the
  // separator's UTF-8 bytes and anything (nothing included: "org." is in
  // "org.*").
  bool matches(std::string_view ns) const;

  bool is_exact() const { return std::holds_alternative<Exact>(value_); }
  const std::variant<Exact, Prefix>& value() const { return value_; }

  friend bool operator==(const NsScope&, const NsScope&) = default;

 private:
  std::variant<Exact, Prefix> value_;
};

// Refuses a namespace holding '*' where one exact namespace is needed;
// `what` names the operation and opens the message verbatim.
Result<void> require_exact_ns(std::string_view what, std::string_view ns);

// The check every grain write applies to its target namespace: exact (as
// "a grain write"), then no white space, control or invisible formatting
// character, reported with its code point and byte offset.
Result<void> require_writable_ns(std::string_view ns);

}  // namespace kelno::core
