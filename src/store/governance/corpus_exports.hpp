#pragma once
// Corpus export manifests: an immutable observation in "agent:harness" per
// export of memory content (what selection, where to, for whom, when, which
// data subjects as fingerprints, which source grains), filed in corpus_idx
// by its context marker, and the lookups governance makes over them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

struct CorpusExportRegistry {
  std::string manifest_hash;
  std::string export_id;  // "export:<hex>", empty without a subject
  std::string destination;
  std::optional<std::string> recipient;
  std::int64_t exported_at_ms = 0;
  std::vector<std::string> subject_fingerprints;  // sorted, unique
  std::vector<std::string> source_hashes;         // sorted, unique
};

// Writes the manifest; the same arguments always give the same grain.
core::Result<core::Hash> record_corpus_export(Kelno& store, std::string_view selector, std::string_view destination,
                                              const std::optional<std::string>& recipient, std::int64_t exported_at_ms,
                                              std::vector<std::string> subject_fingerprints,
                                              std::vector<std::string> source_hashes);

// Every manifest, newest export first (equal times by ascending hash).
core::Result<std::vector<CorpusExportRegistry>> corpus_exports(Kelno& store);
// The manifests whose fingerprints hold the subject's fingerprint.
core::Result<std::vector<CorpusExportRegistry>> corpus_exports_touching_subject(Kelno& store, std::string_view subject);
// The given manifests drawn from at least one of the grains (exact text).
std::vector<CorpusExportRegistry> exports_touching_hashes(std::span<const CorpusExportRegistry> exports,
                                                          std::span<const std::string> hashes);

}  // namespace kelno::store
