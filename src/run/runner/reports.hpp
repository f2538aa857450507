#pragma once
// The records the read-only run verbs return (verification, inspection,
// shadow evaluation, the oversight report) and their compact JSON forms.
// Top-level keys keep the field order below; objects built inside them are
// written with their keys in byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::run::runner {

struct VerifyStep {
  std::uint64_t superstep = 0;
  std::string verdict;
  bool ok = false;
  friend bool operator==(const VerifyStep&, const VerifyStep&) = default;
};

struct VerifyReport {
  bool verified = false;  // at least one step, every step ok
  std::vector<VerifyStep> steps;
};

// {"verified":…,"steps":[{"superstep":…,"verdict":…,"ok":…},…]}
std::string verify_report_json(const VerifyReport& report);

// The detail of a divergence between a stored and a replayed state: one
// "key: stored=… replayed=…" per differing top-level key, stored keys first,
// "∅" for a missing side, joined with "; "; "state shape differs" when
// either is not an object; empty when nothing differs.
std::string diff_fields(const core::Json& stored, const core::Json& replayed);

struct InspectReport {
  std::string run_id;
  std::string plan_hash;
  std::string principal;
  std::string pinned = "[]";  // compact JSON text, kept so between inspections
  core::Json budgets;
  core::Json fork_of;  // null when the run is no fork
  std::uint64_t checkpoints = 0;
  std::uint64_t journal_entries = 0;
  core::Json superstep;
  core::Json phase;
  core::Json spent;
  core::Json pending_asks = core::Json::object();
  core::Json limits = core::Json::object();
  std::optional<core::Json> pause;  // the key is left out when absent
};

std::string inspect_report_json(const InspectReport& report);

struct ShadowRun {
  std::string run_id;
  bool consistent = false;
  std::uint64_t effects_replayed = 0;
  std::vector<VerifyStep> steps;
};

struct ShadowReport {
  std::vector<ShadowRun> runs;
  bool all_consistent = false;
  std::uint64_t effect_dispatches = 0;
};

std::string shadow_report_json(const ShadowReport& report);

struct OversightReport {
  std::string run_id;
  std::string plan_hash;
  core::Json human_gates = core::Json::object();
  core::Json authorized_responders = core::Json::object();
  core::Json budgets;
  core::Json kill_switch = core::Json::object();
};

std::string oversight_report_json(const OversightReport& report);

}  // namespace kelno::run::runner
