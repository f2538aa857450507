#pragma once
// Right to erasure for one identity in one namespace: every grain that holds
// a structured reference to it (its whole supersession history included),
// on request every grain whose indexed text mentions all its tokens, and,
// under ingress pseudonymization, the grains stored under its pseudonym;
// then its pseudonym mappings in the anonymization gate and vault.
#include <optional>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "store/db.hpp"
#include "store/write/erasure_report.hpp"
#include "store/write/legal_hold.hpp"

namespace kelno::store {

class Kelno;

// Checks before anything is written, in order: a namespace pattern
// (VAL-E001), a blank subject (VAL-E001 "forget_subject needs a non-empty
// subject"), text mentions without a fully built text index (VAL-E001), the
// hold (STO-E009 without an override). A namespace the memory never used
// gives an all-zero report. With `audit`, the record is written with the
// erasure (in its transaction; on its own for a never-used namespace).
// Returns the report and the hold the override set aside.
Result<std::pair<ErasureReport, std::optional<HoldRecord>>> forget_subject_inner(
    Kelno& store, std::string_view ns, std::string_view subject, bool text_mentions,
    const std::optional<HoldOverride>& override_, const ErasureAudit* audit = nullptr);

}  // namespace kelno::store
