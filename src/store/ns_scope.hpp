#pragma once
// A namespace read scope: one exact namespace, or a prefix scope written
// with a trailing star after a separator ("org.*" is base "org", separator
// '.'), which matches the base itself and everything below it.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelno::store {

class NsScope {
 public:
  static core::Result<NsScope> parse(std::string_view pattern);
  static NsScope exact(std::string ns) { return NsScope(std::move(ns), std::string{}, false); }

  bool is_prefix() const { return prefix_; }
  // The namespace of an exact scope, the base of a prefix scope.
  const std::string& base() const { return base_; }
  // The separator's UTF-8 bytes (empty for an exact scope).
  const std::string& separator() const { return separator_; }
  // Byte comparison, case-sensitive.
  bool matches(std::string_view ns) const;

 private:
  NsScope(std::string base, std::string separator, bool prefix)
      : base_(std::move(base)), separator_(std::move(separator)), prefix_(prefix) {}
  std::string base_;
  std::string separator_;
  bool prefix_;
};

}  // namespace kelno::store
