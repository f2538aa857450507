#pragma once
// The tier-2 records of the facade's destructive operations: what was done
// (or refused), by whom, to which target, why and how many grains it took.
// Targets never hold a data subject in clear, only its fingerprint, keyed
// where the memory has key material ("subject_ref" says which form).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/grain/observation.hpp"
#include "core/json/json_value.hpp"
#include "store/governance/corpus_exports.hpp"
#include "store/write/erasure_report.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::cal {

// The system clock in epoch milliseconds (0 before the epoch); the store's
// pinned clock does not apply to governance records.
std::int64_t system_now_ms();

// The corpus exports an erasure may have made stale, with the adapters
// trained from each, read before the erasure runs.
struct StaleExports {
  std::vector<store::CorpusExportRegistry> exports;
  // Per manifest hash: {"subject", "grain_hash", "export_id"} of each
  // adapter fact derived from it.
  std::map<std::string, std::vector<core::Json>, std::less<>> adapters;
  // Only the exports drawn from a grain the erasure removed count (an age
  // sweep); otherwise every export listed counts (an identity erasure).
  bool by_erased_grains = false;
};

// The adapters of each export; a lookup that fails counts as none.
StaleExports stale_exports(store::Kelno& store, std::vector<store::CorpusExportRegistry> exports,
                           bool by_erased_grains);

// The record of an operation that went through; when a hold was overridden
// its context also carries "hold_overridden" {ns, placed_by, because}, and
// stale exports add "stale_corpora" (and "stale_adapters" when any adapter
// was trained from them).
store::ErasureAudit destruction_audit(std::string actor, std::string action, std::string target,
                                      std::optional<std::string> because, std::string subject_ref,
                                      StaleExports stale = {});

// The record of a refusal by a legal hold: action "{action}.refused", no
// grains, the refusal's full text as the reason.
core::Observation hold_refusal_record(std::string_view actor, std::string_view action, std::string_view target,
                                      std::string_view refusal, std::string_view subject_ref);

}  // namespace kelno::cal
