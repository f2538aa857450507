#pragma once
// Installing a pack into one memory through its facade, under the facade's
// bound principal. Every check that can refuse the pack (addressing, shapes,
// the expected plan hash, executor pins, every right) runs before the first
// write; then blobs, registry rows and one grain batch are written.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "pack/report.hpp"

namespace kelno::pack {

struct InstallOptions {
  std::optional<std::string> expected_hash;
  std::optional<std::string> ns;
  std::map<std::string, std::string> executor_pins;  // tool -> address, walked in key order
  bool dry_run = false;
};

struct InstallOutcome {
  PackReport report;
  // The line a successful bundle install reports; the caller writes it to
  // the host's standard output (this layer writes to no stream).
  std::optional<std::string> stdout_line;
};

PackResult<InstallOutcome> install_pack(const cal::KelnoFacade& facade, const std::filesystem::path& dir,
                                        const InstallOptions& options);

// Compares every pin with the rows it names, marking those rows pinned.
PackResult<void> check_pins(const Pack& pack, const std::map<std::string, std::string>& pins,
                            std::vector<ExecutorRow>& rows);

// Authorizes every write of the install; the registry rows that need
// writing (meta key, row text), in key order.
PackResult<std::vector<std::pair<std::string, std::string>>> preflight(const cal::KelnoFacade& facade,
                                                                       const Pack& pack);

// Applies the pack's bundle and proves its expectations present; the
// returned text is the line to report. A failure is a plain message.
std::expected<std::string, std::string> install_bundle(const cal::KelnoFacade& facade, const Pack& pack,
                                                       const std::string& bundle);

// What install_bundle would refuse, found without writing: the bundle
// read and checked as the import checks it before its first write, and the
// expectations held against what the import would leave.
std::expected<void, std::string> check_bundle_install(const cal::KelnoFacade& facade, const Pack& pack,
                                                      const std::string& bundle);

}  // namespace kelno::pack
