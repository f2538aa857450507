#pragma once
// A workflow: the plan a governed run executes. The grain holds the plan as
// given; compiling and checking it is the run model's business.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/grain/grain.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::core {

struct WorkflowEdge {
  std::string src;
  std::string dst;
  std::optional<std::string> cond;  // kept verbatim
  std::optional<std::uint32_t> max_cycles;

  friend bool operator==(const WorkflowEdge&, const WorkflowEdge&) = default;
};

class Workflow final : public GrainKind<Workflow, GrainType::Workflow> {
 public:
  // No check on the ids: duplicates and empty ids are kept as given.
  explicit Workflow(std::vector<std::string> nodes);

  std::vector<std::string> nodes;
  std::vector<WorkflowEdge> edges;
  std::map<std::string, std::string> bindings;  // node id -> what executes it
  std::map<std::string, std::uint32_t> retries;

  // Replace an earlier value for the node; the node need not exist.
  Workflow bind(std::string_view node, std::string_view target) &&;
  Workflow retry(std::string_view node, std::uint32_t count) &&;

  Result<void> write_fields(GrainBody& body) const override;
};

// The node id of an execution-record relation "mg:step_action:<node>";
// none without the exact prefix or with nothing after it.
std::optional<std::string_view> step_action_node(std::string_view relation);

// The typed read of a decoded workflow grain; ill-typed parts are skipped.
Result<Workflow> to_workflow(const DeserializedGrain& grain);

}  // namespace kelno::core
