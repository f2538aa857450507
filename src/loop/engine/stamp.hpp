#pragma once
// The two stamps every stored recommendation is made by: `stamp` for an
// analyzer's finding, `stamp_llm` for a model draft that survived grounding
// and verification. Both are pure: they read and write nothing, and the
// caller stores the record, writes its audit entry and sets its status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/protocol/draft.hpp"
#include "loop/records/rec_draft.hpp"
#include "loop/records/recommendation.hpp"

namespace kelno::loop {

// What proposal resolution made of a model draft.
struct ResolvedProposal {
  std::optional<Json> fields;  // a fact to add (lesson, fact, consolidation)
  std::string change_text;
  std::vector<std::string> extra_cal;  // run after the ADD of `fields`
  std::optional<std::string> evalset_hash;
  Proposal proposal;
  std::optional<Json> replay;
  std::string template_id;
  Json args = Json::object();
  double importance = 0.0;
  bool rollbackable = false;
  ActionKind action_kind = ActionKind::Flag;
};

// The analyzer's identity as the stamp reads it from its manifest.
struct StampSource {
  std::string analyzer_id;
  bool command = false;  // an external command analyzer: origin command
};

// LOP-E010 for a target that does not parse, LOP-E012 for the revision rule.
LoopResult<Recommendation> stamp(const StampSource& source, const Json& params, RecDraft draft, std::int64_t now_ms,
                                 const std::vector<std::string>& scopes);

// Cannot fail.
Recommendation stamp_llm(std::string_view model, const llm::protocol::LlmDraft& draft, std::string target,
                         std::vector<std::string> evidence, double confidence,
                         std::optional<ResolvedProposal> resolution, std::int64_t now_ms,
                         const std::vector<std::string>& scopes);

}  // namespace kelno::loop
