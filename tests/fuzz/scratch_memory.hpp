#pragma once
// A scratch memory file for targets that write: made in a folder of its own
// on first use, replaced by a fresh one every `inputs` inputs so that the
// file stays small. Each input works in a namespace of its own, so what one
// input wrote never changes what another sees.
//
// Made once per process with `instance` and never destroyed: the store
// handle's teardown reaches statics of the library that may already be
// gone at exit. At exit only the folder is removed (a crash leaves it to
// the system's temporary-file cleaning).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/write/rebuild_links.hpp"
#include "fuzz_support.hpp"

namespace kelno::fuzz {

class ScratchMemory {
 public:
  static ScratchMemory& instance(const std::string& name, unsigned inputs) {
    auto* made = new ScratchMemory(name, inputs);
    folders().push_back(made->dir_);
    if (folders().size() == 1) std::atexit([] {
      std::error_code ignored;
      for (const auto& dir : folders()) std::filesystem::remove_all(dir, ignored);
    });
    return *made;
  }

  // The memory for the next input, and that input's namespace.
  store::Kelno& next(std::string& ns) {
    if (!store_ || ++used_ >= inputs_) reopen();
    ns = "fz" + std::to_string(++count_);
    return *store_;
  }

 private:
  ScratchMemory(const std::string& name, unsigned inputs)
      : inputs_(inputs),
        dir_(std::filesystem::temp_directory_path() / ("kelno-fuzz-" + name + "-" + std::to_string(getpid()))) {}

  static std::vector<std::filesystem::path>& folders() {
    static auto* list = new std::vector<std::filesystem::path>;
    return *list;
  }

  void reopen() {
    store_.reset();
    used_ = 0;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    std::filesystem::create_directories(dir_);
    store::install_write_path_rebuilders();
    auto opened = store::open_internal((dir_ / "memory.db").string(), std::nullopt, store::TelemetryMode::Off);
    FUZZ_CHECK(opened.has_value());
    store_ = std::move(*opened);
  }

  unsigned inputs_;
  unsigned used_ = 0;
  std::uint64_t count_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<store::Kelno> store_;
};

}  // namespace kelno::fuzz
