#pragma once
// The subject-access read and the portability bundle of one identity in one
// namespace: exactly the selection identity erasure would erase, shown or
// exported and not erased. Both read only and open no transaction.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

struct SubjectReport {
  // The subject's names, then those of its ingress pseudonym; may repeat.
  std::vector<std::string> identity_names;
  std::vector<core::DeserializedGrain> grains;  // ascending sequence
};

struct SubjectBundleWritten {
  std::uint64_t ops = 0;          // op records written
  std::uint64_t bytes = 0;        // the file's size, 0 when it cannot be read
  std::uint64_t last_op_seq = 0;  // of the last record, 0 without records
};

// One grain of a report: {"fields": its field map, "hash": hex, "type":
// its kind's registry name}.
core::Json report_grain_json(const core::DeserializedGrain& grain);

// The stored values, never pseudonymized: callers decide who may see them.
// Grains stored under the subject's ingress pseudonym are included.
core::Result<SubjectReport> subject_report_with(Kelno& store, std::string_view ns, std::string_view subject,
                                                bool text_mentions);

// An MGB1 bundle of the selection's op-log entries, tombstones left out, in
// op order. The ingress pseudonym is not consulted. The file is written
// only once the whole bundle is built, and replaces any file at `path`.
core::Result<SubjectBundleWritten> subject_bundle_with(Kelno& store, std::string_view ns, std::string_view subject,
                                                       bool text_mentions, std::string_view path);

}  // namespace kelno::store
