#pragma once
// A temporary directory for the memory files of one test; removed with
// everything in it. Holders of a facade over one of its memories must let
// the facade go first (declare the directory before the facade).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "store/kelno.hpp"
#include "store/open.hpp"

namespace kelno::cal::testing_support {

class MemoryDir {
 public:
  MemoryDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-facade-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~MemoryDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Opens (creating) the memory with explicit options, telemetry off.
  std::unique_ptr<store::Kelno> open(const std::string& name, bool read_only = false) const {
    store::KelnoOptions options;
    options.read_only = read_only;
    return open_with(path(name), std::move(options));
  }

  std::unique_ptr<store::Kelno> open(const std::string& name, store::KelnoOptions options) const {
    return open_with(path(name), std::move(options));
  }

  // Opens a memory file with no options, so it keeps what the file declares.
  static std::unique_ptr<store::Kelno> open_as_declared(const std::string& file) {
    return open_with(file, std::nullopt);
  }

 private:
  static std::unique_ptr<store::Kelno> open_with(const std::string& file, std::optional<store::KelnoOptions> options) {
    auto opened = store::open_internal(file, std::move(options), store::TelemetryMode::Off);
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    return opened ? std::move(*opened) : nullptr;
  }

  std::string dir_;
};

}  // namespace kelno::cal::testing_support
