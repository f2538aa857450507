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
// Opens the PostgreSQL memory in schema `schema` of `dsn` (its `schema`
// piece already split off). No registry entry, no page key, no blob
// directory: the database shares the memory between processes.
Result<std::unique_ptr<Kelno>> open_postgres_internal(std::string_view dsn, std::string_view schema,
                                                      std::optional<KelnoOptions> options, TelemetryMode telemetry);
// Whether two PostgreSQL URLs name one memory: equal connection parts and
// schema names once `provision` is dropped.
bool same_postgres_memory(std::string_view a, std::string_view b);
// Another memory, file or PostgreSQL, opened read-only for a mount.
Result<std::unique_ptr<Kelno>> open_mount(std::string_view path);

// The warning of a read-only open that asked for telemetry: the handle
// attaches no sidecar, whichever backend it opens.
inline constexpr std::string_view kTelemetryDowngraded =
    "telemetry disabled: this open asked for a telemetry sidecar, but a read-only handle attaches none (its "
    "flush is itself a write) \xE2\x80\x94 the request was downgraded to off rather than refused";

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
