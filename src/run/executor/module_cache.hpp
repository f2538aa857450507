#pragma once
// The on-disk cache of code modules, shared by every run of this user that
// names the same directory, and by later processes.
//
// Layout: one directory, mode 0700, owned by the effective user and open to
// nobody else (it is refused otherwise, so that no other user can plant or
// swap a module that would then be run):
//   <cache_dir>/<digest>                          the module, mode 0700
//   <cache_dir>/<digest>.<pid>.<counter>.tmp      while being written
// A module is written only when its bytes hash to its digest. A file under
// the final name is reused only when it is a regular file whose bytes hash
// to the digest; anything else there is replaced. The final rename makes a
// module appear whole to every other reader.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::run::executor {

// The digest an executor address names: the address without an exact
// lower-case "cas://sha256:" prefix, ASCII letters lowered.
std::string module_digest(std::string_view executor_uri);

// Writes the module into the cache (or finds it there) and gives its path,
// or the text after "could not materialize {address}: ".
std::expected<std::filesystem::path, std::string> materialize(const std::filesystem::path& cache_dir,
                                                              std::string_view digest,
                                                              const std::vector<std::uint8_t>& module);

}  // namespace kelno::run::executor
