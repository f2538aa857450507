#pragma once
// An observation: what an observer noticed, unconfirmed — telemetry, a
// measurement or an audit entry. `frame_id`, `sync_group` and
// `compression_ratio` live in memory only: the record never carries them, so
// two observations that differ only there share one address.
#include <optional>
#include <string>

#include "core/grain/grain.hpp"

namespace kelno::core {

class Observation final : public GrainKind<Observation, GrainType::Observation> {
 public:
  Observation(std::string observer_id, std::string observer_type)
      : observer_id(std::move(observer_id)), observer_type(std::move(observer_type)) {}

  std::string observer_id;
  std::string observer_type;
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<std::string> observer_model;
  std::optional<std::string> frame_id;
  std::optional<std::string> sync_group;
  std::optional<double> compression_ratio;

  Observation with_subject(std::string value) && {
    subject = std::move(value);
    return std::move(*this);
  }
  Observation with_object(std::string value) && {
    object = std::move(value);
    return std::move(*this);
  }

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
