#pragma once
// The guards review, apply and rollback share, and the small pieces of
// proposal handling that apply and auto-apply both need.
//
// Lifecycle (the loop state's status_index is the authority):
//   (new) → pending                 the pass stores a recommendation
//   pending → approved | rejected   review
//   approved → applied              apply
//   pending → applied               auto-apply by host policy
//   applied → rolled_back           rollback
//   pending | approved → withdrawn  premise drift
// rejected, rolled_back, expired and withdrawn are final.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "loop/engine/scope.hpp"
#include "loop/records/audit_record.hpp"
#include "loop/records/loop_persisted.hpp"
#include "loop/records/proposal.hpp"
#include "loop/records/recommendation.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

// LOP-E022 naming `detail` unless one of the two scopes is among `scopes`.
LoopResult<void> require_scope(std::span<const Scope> scopes, Scope wanted, std::string_view detail);

// The reason trimmed; LOP-E011 when empty or longer than 500 characters.
LoopResult<std::string> validate_because(std::string_view because);

// The recommendation stored at `hash`; LOP-E040 when no grain has it.
LoopResult<Recommendation> load_rec(const SubstrateRead& substrate, std::string_view hash);

// The loop state as stored (the default one when none is). With `focus`,
// possibly only the entries of those keys among those kept per
// recommendation or per deduplication key (what review, apply and rollback
// of one recommendation need).
LoopResult<LoopPersisted> load_persisted(const Substrate& substrate);
LoopResult<LoopPersisted> load_persisted(const Substrate& substrate, std::span<const std::string_view> focus);
LoopResult<void> store_persisted(const Substrate& substrate, const LoopPersisted& state);

// The lifecycle status of `hash`. A full lowercase address the index does
// not know, whose recommendation grain is stored (a pass that failed after
// writing it), is pending and gets the creator the pass would have given
// it; anything else unknown is LOP-E040 with the hash.
LoopResult<RecStatus> lookup_status(const Substrate& substrate, LoopPersisted& state, std::string_view hash);

// Writes one audit record as a loop grain; its address.
LoopResult<std::string> write_audit(const Substrate& substrate, const AuditRecord& record);

// Lines of a CAL text split at line feeds (a carriage return before one is
// part of the break), trimmed, empty ones dropped.
std::vector<std::string_view> cal_lines(std::string_view cal);

// A line beginning (after leading white space) with DEFINE QUERY or DEFINE
// TEMPLATE, letters in any case, one blank between the words.
bool is_definition_statement(std::string_view line);

// Refuses, without executing anything, what the engine cannot apply: an
// edit, and a data proposal of an ordinary kind without a text revert_of.
LoopResult<void> ensure_executable(ActionKind kind, const Proposal& proposal);

// The "hash" texts of CAL results, in order; other values add nothing.
std::vector<std::string> created_hashes_of(const std::vector<core::Json>& results);

// Code points of valid UTF-8 text.
std::size_t code_point_count(std::string_view text);
// The first `n` code points of the text.
std::string_view code_point_prefix(std::string_view text, std::size_t n);

}  // namespace kelno::loop
