/*
 * Gives each test its own database file, m.db, in a fresh directory that is removed when the test
 * ends. The fixture opens a facade on that file, and its helpers write facts through it and hand
 * back hex addresses, which a test can pass on to supersede a fact. A failed call is recorded as a
 * test failure and yields an empty result, so the test body keeps running.
 */
#pragma once
// A memory file in a temporary directory with its facade, and helpers that
// write through the facade the way a host would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/authz_set.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "store/open.hpp"

namespace kelno::loop_adapter::testing_support {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
    // the unique name keeps tests running in parallel apart.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelno-adapter-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a failed removal is not thrown; an exception leaving a destructor would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline std::shared_ptr<cal::KelnoFacade> open_facade(const std::string& file, bool read_only = false,
                                                     store::TelemetryMode telemetry = store::TelemetryMode::Off) {
  store::KelnoOptions options;
  options.read_only = read_only;
  auto opened = store::open_internal(file, std::move(options), telemetry);
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  // EXPECT_TRUE does not leave the function, so this return keeps an empty result from being
  // dereferenced below.
  if (!opened) return nullptr;
  return cal::KelnoFacade::with_session(std::move(*opened), "shared", std::nullopt);
}

// Rights of one principal from (verbs, namespaces) grants.
inline core::AuthzSet rights(std::string principal, std::vector<core::Grant> grants) {
  core::AuthzSet set;
  set.principal = std::move(principal);
  set.grants = std::move(grants);
  return set;
}

class SubstrateTest : public ::testing::Test {
 protected:
  SubstrateTest() : facade_(open_facade(dir_.path("m.db"))) {}

  // A fact in `ns`, created at `at_ms` when given; its address in hex.
  std::string fact(const std::string& ns, const std::string& s, const std::string& p, const std::string& o,
                   std::optional<std::int64_t> at_ms = std::nullopt, core::Json extra = core::Json::object()) {
    core::Json fields = std::move(extra);
    // Set after extra is taken over, so the arguments win: a "subject" in extra is replaced by s,
    // while a "created_at" there stays when at_ms is not given.
    fields["subject"] = s;
    fields["relation"] = p;
    fields["object"] = o;
    fields["namespace"] = ns;
    if (at_ms) fields["created_at"] = *at_ms;
    auto h = facade_->cal_add("fact", fields);
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return h ? h->to_hex() : std::string();
  }
  std::string supersede(const std::string& old_hex, const std::string& ns, const std::string& s, const std::string& p,
                        const std::string& o) {
    auto old = core::Hash::from_hex(old_hex);
    auto h = facade_->cal_supersede(*old, "fact",
                                    core::Json{{"subject", s}, {"relation", p}, {"object", o}, {"namespace", ns}});
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return h ? h->to_hex() : std::string();
  }

  std::vector<std::string> hashes(const LoopResult<std::vector<GrainRecord>>& records) {
    EXPECT_TRUE(records.has_value()) << records.error().to_string();
    std::vector<std::string> out;
    if (records) {
      for (const auto& r : *records) out.push_back(r.hash);
    }
    return out;
  }

  // Declared before facade_, since members are built in this order and destroyed in reverse: the
  // path exists before the file is opened, and the fixture lets go of the facade before the
  // directory is removed.
  TempDir dir_;
  std::shared_ptr<cal::KelnoFacade> facade_;
};

}  // namespace kelno::loop_adapter::testing_support
