#pragma once
// The events a drive reports to a host observer. Observational only: the
// journal is the same with or without an observer.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kelno::run::stream {

struct RunStarted {
  std::string run_id;
};
struct RunResumed {
  std::string run_id;
};
struct NodeDispatched {
  std::uint64_t superstep = 0;
  std::string node;
  std::string task_path;
  std::uint32_t attempt = 0;
  std::uint32_t effect_seq = 0;
  std::optional<std::string> effect_kind;
  std::optional<std::string> executor_kind;
  std::optional<std::string> agent_name;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
};
struct EffectSettled {
  std::uint64_t superstep = 0;
  std::string node;
  std::string task_path;
  std::uint32_t attempt = 0;
  std::uint32_t effect_seq = 0;
  bool ok = false;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::string> finish_reason;
  std::optional<std::string> error_type;
};
struct AskRaised {
  std::uint64_t superstep = 0;
  std::string node;
  std::string tool_call_id;
};
struct CheckpointWritten {
  std::uint64_t superstep = 0;
  std::string hash;
};
struct TokenChunk {
  std::string node;
  std::string task_path;
  std::uint32_t attempt = 0;
  std::string text;
};
struct RunFinished {
  std::string run_id;
  std::string outcome;
  std::uint64_t dropped_events = 0;
};
struct RunPaused {
  std::string run_id;
  std::uint64_t superstep = 0;
  std::string paused_by;
  std::string because;
};

using RunEvent = std::variant<RunStarted, RunResumed, NodeDispatched, EffectSettled, AskRaised, CheckpointWritten,
                              TokenChunk, RunFinished, RunPaused>;

// One compact JSON object, "event" first with the variant name, then the
// fields in declaration order; absent optional fields are left out.
std::string event_json(const RunEvent& event);

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // Called on the bus's delivery thread, one event at a time.
  virtual void event(const RunEvent& event) = 0;
};

}  // namespace kelno::run::stream
