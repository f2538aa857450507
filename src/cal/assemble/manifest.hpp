#pragma once
// Assembly manifest: the compact record a completed ASSEMBLE may leave on
// the facade. Sampling comes first, so an unsampled ASSEMBLE costs one
// atomic add at most: no serialization, no digest, no store write.
#include <cstdint>
#include <string>
#include <vector>

#include "cal/exec/facade.hpp"
#include "cal/exec/result.hpp"

namespace kelno::cal {

// Whether the statement with sequence number `n` is recorded at `rate`
// (0 < rate < 1): the golden-ratio hash of n, modulo a million, below
// rate × 1e6.
bool manifest_sample_hit(double rate, std::uint64_t n);

// Clamps the rate to 0..1; 0 (or NaN) records nothing, 1 records all.
// Between the two, draws the next number of one process-wide counter.
bool sample_assembly_manifest(double rate);

// The text the result digest is taken over: a "formatted" text, the
// formats of a "multi_formatted" result as one compact object (names in
// byte order), or the payload's compact JSON.
std::string manifest_rendered_text(const CalResultPayload& result);

// The candidates not among the included hashes, candidate order kept,
// duplicates kept.
std::vector<std::string> manifest_dropped_hashes(const std::vector<std::string>& candidates,
                                                 const std::vector<std::string>& included);

AssemblyManifest build_assembly_manifest(const AssembleStmt& stmt, std::vector<std::string> candidates,
                                         std::vector<std::string> included, const CalResultPayload& result,
                                         core::Json budget, core::Json sources);

// Samples, builds and hands the manifest to the facade. Never fails the
// statement; the caller returns its result unchanged.
void record_assembly_manifest(const AssembleStmt& stmt, const CalStoreFacade& facade,
                              std::vector<std::string> candidates, std::vector<std::string> included,
                              const CalResultPayload& result, double sample_rate, core::Json budget,
                              core::Json sources);

}  // namespace kelno::cal
