/*
 * Gives a store test its own on-disk memory that can be closed, reopened and made to fail on
 * demand. TempMemory shares one FaultPlan with the FaultDb wrapped around the opened backend, so
 * what a test arms through plan() acts on the statements the store then runs. The counting helpers
 * read through the same db().
 */
#pragma once
// A fresh memory file in a temporary directory, its backend wrapped in a
// fault-injecting Db, and small helpers to count rows and build facts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/grain/fact.hpp"
#include "store/fault_db.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"

namespace kelno::store::testing {

class TempMemory {
 public:
  explicit TempMemory(KelnoOptions options = {}, TelemetryMode telemetry = TelemetryMode::Off) {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a mutable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-write-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/memory.db";
    reopen(std::move(options), telemetry);
  }
  ~TempMemory() {
    // The store is closed before its directory is removed; the error_code overload keeps a failed
    // removal from throwing out of the destructor.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempMemory(const TempMemory&) = delete;
  TempMemory& operator=(const TempMemory&) = delete;

  void reopen(KelnoOptions options = {}, TelemetryMode telemetry = TelemetryMode::Off) {
    // The old handle is gone before the same path is opened again. The plan is replaced too, so a
    // reference taken from plan() earlier must not be used afterwards.
    store_.reset();
    auto opened = open_internal(path_, std::move(options), telemetry);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_ = std::move(*opened);
    plan_ = std::make_shared<FaultPlan>();
    store_->wrap_db([plan = plan_](std::unique_ptr<Db> inner) {
      return std::make_unique<FaultDb>(std::move(inner), plan);
    });
  }

  Kelno& store() { return *store_; }
  FaultPlan& plan() { return *plan_; }
  const std::string& path() const { return path_; }

  std::int64_t count(const std::string& table) {
    auto rows = store_->db().query("SELECT COUNT(*) FROM " + table, {});
    EXPECT_TRUE(rows.has_value());
    return rows->front().integer(0).value_or(-1);
  }
  std::int64_t scalar(const std::string& sql, Params params = {}) {
    auto rows = store_->db().query(sql, std::move(params));
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().to_string());
    // -1 also stands for a first column that holds no integer.
    if (!rows || rows->empty()) return -1;
    return rows->front().integer(0).value_or(-1);
  }

 private:
  std::string dir_;
  std::string path_;
  std::unique_ptr<Kelno> store_;
  std::shared_ptr<FaultPlan> plan_;
};

inline core::Fact fact(std::string s, std::string p, std::string o, std::int64_t created_at = 1700000000000) {
  core::Fact f(std::move(s), std::move(p), std::move(o));
  f.common().created_at = created_at;
  return f;
}

}  // namespace kelno::store::testing
