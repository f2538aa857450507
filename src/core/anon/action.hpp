#pragma once
// What is done with one detected value. The kinds are declared in their
// strictness order (allow weakest, redact strictest): overlap resolution
// compares spans by it, so the order must stay as it is.
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace kelno::core::anon {

enum class GeneralizeBucket : std::uint8_t { Month, Year, Decade };

class Action {
 public:
  enum class Kind : std::uint8_t { Allow, Pseudonym, Generalize, Mask, Redact };

  static constexpr Action allow() { return Action(Kind::Allow); }
  static constexpr Action pseudonym() { return Action(Kind::Pseudonym); }
  static constexpr Action generalize(GeneralizeBucket bucket) { return Action(Kind::Generalize, bucket); }
  static constexpr Action mask() { return Action(Kind::Mask); }
  static constexpr Action redact() { return Action(Kind::Redact); }

  // Exact, case-sensitive text forms: "allow", "pseudonym", "mask",
  // "redact", "generalize:month", "generalize:year", "generalize:decade".
  static Result<Action> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // Meaningful only for Generalize.
  GeneralizeBucket bucket() const { return bucket_; }
  // 0 (allow) to 4 (redact); every bucket of generalize ranks the same.
  int strictness() const { return static_cast<int>(kind_); }
  std::string_view text() const;

  friend bool operator==(const Action&, const Action&) = default;

 private:
  constexpr explicit Action(Kind kind, GeneralizeBucket bucket = GeneralizeBucket::Month)
      : kind_(kind), bucket_(bucket) {}

  Kind kind_;
  GeneralizeBucket bucket_;
};

}  // namespace kelno::core::anon
