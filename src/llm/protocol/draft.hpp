#pragma once
// A model's draft recommendation from a discover reply, and the typed change
// it may propose. The proposal stays raw JSON inside the draft and is read
// on demand: reading checks only shape and JSON types (lengths, target
// schemes, editable paths and condition syntax are the engine's business).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"

namespace kelno::llm::protocol {

// One field-level edit of a stored workflow: path, from, to (null when
// missing).
struct PlanEdit {
  std::string path;
  core::Json from;
  core::Json to;
  friend bool operator==(const PlanEdit&, const PlanEdit&) = default;
};

// One step of a drafted plan: id, tool, step.
struct PlanNodeDraft {
  std::string id;
  std::string tool;
  std::string step;
  friend bool operator==(const PlanNodeDraft&, const PlanNodeDraft&) = default;
};

// One edge of a drafted plan: src, dst, cond, max_cycles (null and missing
// both mean none).
struct PlanEdgeDraft {
  std::string src;
  std::string dst;
  std::optional<std::string> cond;
  std::optional<std::uint32_t> max_cycles;
  friend bool operator==(const PlanEdgeDraft&, const PlanEdgeDraft&) = default;
};

// The change a draft proposes, tagged by its member "kind". Every field is
// optional in the JSON and defaults to empty.
struct DraftProposal {
  struct Lesson {
    std::string lesson;
    friend bool operator==(const Lesson&, const Lesson&) = default;
  };
  struct Fact {
    std::string relation;
    std::string object;
    friend bool operator==(const Fact&, const Fact&) = default;
  };
  struct QueryRevision {
    std::string body;
    friend bool operator==(const QueryRevision&, const QueryRevision&) = default;
  };
  struct PlanRevision {
    std::vector<PlanEdit> edits;
    friend bool operator==(const PlanRevision&, const PlanRevision&) = default;
  };
  struct CodeRevision {
    std::string source;
    friend bool operator==(const CodeRevision&, const CodeRevision&) = default;
  };
  struct Skill {
    std::string description;
    std::string when_to_use;
    std::vector<std::string> steps;
    friend bool operator==(const Skill&, const Skill&) = default;
  };
  struct Consolidation {
    std::string lesson;
    // Hashes of the lesson grains the one rule replaces.
    std::vector<std::string> supersedes;
    friend bool operator==(const Consolidation&, const Consolidation&) = default;
  };
  struct Plan {
    std::string description;
    std::string when_to_use;
    std::vector<PlanNodeDraft> nodes;
    std::vector<PlanEdgeDraft> edges;
    friend bool operator==(const Plan&, const Plan&) = default;
  };
  // Alternatives in the order of kKinds.
  using Body = std::variant<Lesson, Fact, QueryRevision, PlanRevision, CodeRevision, Skill, Consolidation, Plan>;
  static constexpr std::array<std::string_view, 8> kKinds{
      "lesson", "fact", "query_revision", "plan_revision", "code_revision", "skill", "consolidation", "plan"};

  Body body;

  std::string_view kind() const { return kKinds[body.index()]; }
  friend bool operator==(const DraftProposal&, const DraftProposal&) = default;
};

// One draft: every member optional, unknown members ignored.
struct LlmDraft {
  std::string summary;
  std::string target;
  std::string guidance;
  // The ids (or hashes) of the evidence items the draft cites.
  std::vector<std::string> evidence;
  double confidence = 0.0;
  // A lesson given outside `proposal`; used only when there is none.
  std::string lesson;
  // The raw proposal; JSON null counts as absent. Of a member repeated
  // inside it the last one is kept.
  std::optional<core::Json> proposal;

  // The typed proposal, or none when there is none or it does not read (the
  // reason is dropped). A missing proposal with a non-blank `lesson` gives
  // that lesson, blanks around it kept. Leaves the draft as it is.
  std::optional<DraftProposal> parsed_proposal() const;

  friend bool operator==(const LlmDraft&, const LlmDraft&) = default;
};

// One draft from an object (or a positional array of its members in
// declaration order): "duplicate field `x`" for a repeated member,
// "invalid type: …" for a value of the wrong type (null is one, except for
// `proposal`).
core::JsonResult<LlmDraft> read_draft(const core::BufferedJson& value);

}  // namespace kelno::llm::protocol
