#pragma once
// An observation: what an observer noticed, unconfirmed — telemetry, a
// measurement, an audit entry. Authorization audits, run-journal entries and
// trigger firings are stored as observations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/grain/grain.hpp"

namespace kelno::core {

enum class ObservationMode : std::uint8_t { Realtime, Batch, Streaming };
enum class ObservationScope : std::uint8_t { Private, Shared, Public };

// "realtime", "batch", "streaming".
std::string_view as_str(ObservationMode mode);
// "private", "shared", "public".
std::string_view as_str(ObservationScope scope);

class Observation final : public GrainKind<Observation, GrainType::Observation> {
 public:
  // Out of line, like the builders below: building a grain instantiates
  // every member's constructor and destructor.
  Observation(std::string observer_id, std::string observer_type);

  std::string observer_id;
  std::string observer_type;
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<std::string> observer_model;
  // frame_id, sync_group and compression_ratio are held in memory only: the
  // writer never stores them, so they take no part in the address.
  std::optional<std::string> frame_id;
  std::optional<std::string> sync_group;
  std::optional<ObservationMode> observation_mode;
  std::optional<ObservationScope> observation_scope;
  std::optional<double> compression_ratio;

  Observation with_subject(std::string value) &&;
  Observation with_object(std::string value) &&;

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
