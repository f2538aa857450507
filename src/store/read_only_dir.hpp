#pragma once
// The refusal of a writing open in a directory this process may not write:
// the engine creates its journal and log files beside the database, and
// says of that only that the database is read-only.
#include <optional>
#include <string>
#include <string_view>

namespace kelno::store {

// The directory that holds `file` ("." for a bare name) when this process
// may not create files in it; none when it may.
std::optional<std::string> unwritable_directory(const std::string& file);

// The sentence naming the file's directory and the remedies when that
// directory is not writable; none when it is (the failure is another one).
// `what` names the file ("memory file ", "telemetry sidecar ").
std::optional<std::string> read_only_directory_refusal(const std::string& file, std::string_view what);

}  // namespace kelno::store
