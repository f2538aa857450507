/*
 * Gives one object a uniquely named directory under the system temp path, so tests that write the
 * same file names do not collide.
 */
#pragma once
// A pack directory written by a test, removed with everything in it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kelno::pack::testing_support {

class PackDir {
 public:
  PackDir() {
    // mkdtemp replaces the X characters in place, so the template must be a mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-pack-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~PackDir() {
    // The error_code overload keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PackDir(const PackDir&) = delete;
  PackDir& operator=(const PackDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  std::string str() const { return dir_.string(); }

  void write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = dir_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace kelno::pack::testing_support
