#pragma once
// The pack report: what a pack would install (validation) or installed
// (install), and its JSON form, whose key order is part of the interface.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"
#include "pack/addressing.hpp"
#include "pack/checks.hpp"
#include "pack/pack_error.hpp"
#include "pack/reader.hpp"

namespace kelno::pack {

struct BlobRow {
  std::string name;
  std::string file;
  std::uint64_t bytes = 0;
  std::string address;
};

struct PackReport {
  std::string pack;
  std::string version;
  std::optional<std::string> namespace_;
  std::vector<GrainRow> grains;
  std::vector<BlobRow> blobs;
  std::vector<std::string> registry;
  std::optional<std::string> bundle;
  std::vector<std::string> allow_executor;
  std::vector<ExecutorRow> executors;
  std::vector<std::string> warnings;
  std::optional<core::Json> host;
};

PackReport report_of(const Pack& pack, std::vector<GrainRow> rows, std::vector<std::string> warnings);
// Compact JSON, keys in the order of PackReport's members.
std::string write_report(const PackReport& report);

// Reads, addresses and checks a pack directory without any memory.
PackResult<PackReport> validate_pack(const std::filesystem::path& dir);

// Shared by validate and install: the per-entry shape checks in entry order
// (tools, evaluation sets, triggers), the first refusal as PCK-E001.
PackResult<void> check_entries(const Pack& pack, std::vector<std::string>& warnings);

}  // namespace kelno::pack
