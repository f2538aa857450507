#pragma once
// The instruction texts the loop sends with each model request. This is the
// one copy: the engine assembles its discover instruction through
// `discover_instructions`, and sends the other three as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelno::llm::protocol {

std::string_view ground_instructions();
std::string_view verify_instructions();
std::string_view enrich_instructions();

// The most steps a drafted skill or plan is asked for.
inline constexpr std::uint64_t kMaxProcedureSteps = 20;

enum class DiscoverObjective : std::uint8_t {
  ReviewQueue,  // propose only what is very likely right and useful
  Learner,      // withholding a lesson is penalised too
};

struct DiscoverOptions {
  DiscoverObjective objective = DiscoverObjective::ReviewQueue;
  // Present when skills may be proposed: the fewest steps asked for.
  std::optional<std::uint64_t> skills_min_steps;
  // Present when plans may be proposed: the fewest steps asked for.
  std::optional<std::uint64_t> plans_min_nodes;
  // At least one finding of the request comes from the lesson-pile analyzer.
  bool consolidation = false;
};

// The base text, then the skill, plan and consolidation paragraphs that the
// options call for, concatenated as they are (each begins with a blank).
std::string discover_instructions(const DiscoverOptions& options);

// The analyzer id begins "loop.lesson_pile/".
bool is_lesson_pile_analyzer(std::string_view analyzer);

}  // namespace kelno::llm::protocol
