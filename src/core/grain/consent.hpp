#pragma once
// A consent: a data subject's recorded permission, granted or withdrawn,
// scoped by purpose. The identifiers are free text here.
#include <optional>
#include <string>
#include <vector>

#include "core/grain/grain.hpp"

namespace kelno::core {

class Consent final : public GrainKind<Consent, GrainType::Consent> {
 public:
  explicit Consent(std::string subject_did);

  std::string subject_did;
  std::optional<std::string> grantee_did;
  std::optional<std::string> scope;  // one text, not a list
  std::optional<bool> is_withdrawal;
  std::optional<std::string> basis;
  std::optional<std::string> jurisdiction;
  std::optional<std::string> prior_consent;
  std::vector<std::string> witness_dids;

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
