#pragma once
// A fact: durable knowledge as subject, relation and object. None of the
// three is checked; an empty text is a valid value.
#include <string>

#include "core/grain/grain.hpp"

namespace kelno::core {

class Fact final : public GrainKind<Fact, GrainType::Fact> {
 public:
  Fact(std::string subject, std::string relation, std::string object);

  std::string subject;
  std::string relation;
  std::string object;

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
