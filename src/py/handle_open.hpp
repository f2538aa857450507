#pragma once
// What the Kelno constructor does before it wraps the store: the local
// argument checks, in their fixed order, and the open of the memory.
#include <memory>
#include <optional>
#include <string>

#include "py/failure.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::py {

struct OpenArguments {
  std::string path;
  std::string ns = "shared";
  std::optional<std::string> passphrase;
  std::string actor = "user:local";
  std::optional<std::string> telemetry;
  std::optional<bool> index_text;
  std::optional<std::string> principal;
  std::optional<std::string> anon_key;
  bool read_only = false;
};

// The checks that need no store (read-only with index_text, the telemetry
// word, the anonymization key). Runs with the interpreter lock held.
struct CheckedOpen;
PyResult<std::shared_ptr<CheckedOpen>> check_open_arguments(const OpenArguments& args);

// Opens the memory. Touches no Python object: runs with the lock released.
PyResult<std::unique_ptr<store::Kelno>> open_memory(const OpenArguments& args, const CheckedOpen& checked);

// Parses "anon_key" text: 64 hex characters after trimming, 32 bytes.
PyResult<std::array<std::uint8_t, 32>> parse_anon_key(std::string_view text);

}  // namespace kelno::py
