#pragma once
// A consensus: an agreement reached across several observers or agents,
// with the threshold that made it one. Counts are not checked against the
// lists; empty lists stand for none.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/grain/grain.hpp"

namespace kelno::core {

class Consensus final : public GrainKind<Consensus, GrainType::Consensus> {
 public:
  std::vector<std::string> participating_observers;
  std::optional<double> threshold;  // a non-finite value fails the write
  std::optional<std::int64_t> agreement_count;
  std::optional<std::int64_t> dissent_count;
  std::vector<std::string> dissent_grains;
  std::optional<std::string> agreed_content;

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
