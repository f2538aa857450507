#pragma once
// The name of one effect of a run, and the stable id derived from it.
//
// tool_call_id: SHA-256 over exactly these bytes, written as 64 lower-case
// hex digits; no length prefix, no escaping, no trailing separator:
//   "kelno-run:v1" 1F run_id 1F task_path 1F node 1F attempt(4, BE)
//   1F effect_seq(4, BE) 1F "tool" | "llm"
// A resumed, replayed or verified run derives the same id for the same
// effect, so these bytes must never change.
#include <compare>
#include <cstdint>
#include <string>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"
#include "run_core/outcome.hpp"

namespace kelno::run_core {

struct JournalKey {
  std::string run_id;
  std::string task_path;  // empty for the run's own node activations
  std::string node;
  std::uint32_t attempt = 0;
  std::uint32_t effect_seq = 0;
  EffectKind kind = EffectKind::Tool;

  std::string tool_call_id() const;

  // Field by field in declaration order; texts as unsigned bytes, Tool
  // before Llm.
  friend auto operator<=>(const JournalKey&, const JournalKey&) = default;
  friend bool operator==(const JournalKey&, const JournalKey&) = default;
};

// {"attempt","effect_seq","kind","node","run_id","task_path"}; task_path is
// written even when empty, and every key is required on reading.
core::Json journal_key_to_json(const JournalKey& key);
core::JsonResult<JournalKey> read_journal_key(const core::BufferedJson& value);

}  // namespace kelno::run_core
