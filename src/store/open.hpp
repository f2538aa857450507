#pragma once
// Opening a memory file into a store handle: plain, read-only, or sealed
// with a passphrase.
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/kelno.hpp"

namespace kelno::store {

// Opens a memory file without a passphrase, or with a key already in
// `options->encryption_key`. Absent options adopt what the file declares.
Result<std::unique_ptr<Kelno>> open_internal(std::string_view path,
                                             std::optional<KelnoOptions> options,
                                             TelemetryMode telemetry);
// Derives the file key from the passphrase and opens read-write.
Result<std::unique_ptr<Kelno>> open_with_passphrase_telemetry(std::string_view path,
                                                              std::string_view passphrase,
                                                              TelemetryMode telemetry);
// Opens read-only with a passphrase: refuses a missing file before any
// sidecar is created.
Result<std::unique_ptr<Kelno>> open_read_only_with_passphrase(std::string_view path,
                                                              std::string_view passphrase,
                                                              std::optional<KelnoOptions> options);
// STO-E005 when `read_only` and nothing exists at `path`.
Result<void> read_only_requires_existing(std::string_view path, bool read_only);

// The shared last step of every open: keys, declarations, re-stamps, seeded
// state, the handle, its policies and the one-time heals.
Result<std::unique_ptr<Kelno>> finish_open(std::unique_ptr<Db> db, std::optional<KelnoOptions> options,
                                           std::optional<std::string> blobs_dir,
                                           std::unique_ptr<Telemetry> telemetry,
                                           std::vector<std::string> warnings,
                                           std::optional<OpenFileGuard> guard);

}  // namespace kelno::store
