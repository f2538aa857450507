#pragma once
// The starting memory the write-fault and crash tests copy for every
// iteration, and the inputs their verbs share.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/blob/blob_store.hpp"
#include "store/edges/bundle_export.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/store_test_util.hpp"
#include "store/telemetry.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::run::testing {

inline constexpr const char* kTemplatePassphrase = "correct horse battery staple";
// Dictionary rows (ids for terms and text tokens) are stored apart from the
// write that asked for them, and kept whatever becomes of it.
inline const std::set<std::string> kDictionaryTables = {"terms", "fts_vocab"};

inline core::Fact likes(std::string s, std::string o) {
  core::Fact f(std::move(s), "likes", std::move(o));
  f.common().namespace_ = "team";
  f.common().created_at = 1700000000000;
  return f;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The starting memory every iteration copies: seven facts, two of them
// values of one key and one naming a blob (an attachment), plain or sealed;
// with telemetry, a recall of two of them noted.
class WriteTemplate {
 public:
  explicit WriteTemplate(bool sealed, store::TelemetryMode telemetry = store::TelemetryMode::Off)
      : sealed_(sealed), telemetry_(telemetry) {
    const std::string path = dir_.path("memory.db");
    if (sealed) {
      auto key = store::Kelno::derive_key_for(path, kTemplatePassphrase);
      EXPECT_TRUE(key) << key.error().to_string();
      key_ = *key;
    }
    auto opened = open(path);
    EXPECT_TRUE(opened) << opened.error().to_string();
    if (!opened) return;
    for (int i = 0; i < 5; ++i) {
      auto added = store::add(**opened, likes("s" + std::to_string(i), "o" + std::to_string(i)));
      EXPECT_TRUE(added) << added.error().to_string();
      if (added) addresses_.push_back(*added);
    }
    // An older value of s2's key, so that forgetting s2's newest one moves
    // its latest-entity row back to this one rather than deleting it.
    core::Fact older = likes("s2", "o2, earlier");
    older.common().created_at = 1699999999000;
    auto added = store::add(**opened, older);
    EXPECT_TRUE(added) << added.error().to_string();
    // A fact with an attachment nothing else names (forgetting it leaves
    // the blob file an orphan to remove), derived from the first (a row of
    // the provenance index).
    auto uri = store::put_blob(**opened, bytes_of("the attachment of s5"));
    EXPECT_TRUE(uri) << uri.error().to_string();
    core::Fact with_blob = likes("s5", "o5");
    if (uri) with_blob.common().content_refs.push_back(core::ContentRef{.uri = *uri});
    if (!addresses_.empty()) with_blob.common().derived_from = addresses_.front().to_hex();
    added = store::add(**opened, with_blob);
    EXPECT_TRUE(added) << added.error().to_string();
    if (added) addresses_.push_back(*added);
    if (store::Telemetry* telemetry = (*opened)->telemetry(); telemetry != nullptr && addresses_.size() == 6) {
      telemetry->record(store::RecallEvent{.ns = "team",
                                           .top_hashes = {addresses_[2], addresses_[5]},
                                           .subject = "s2",
                                           .query = "who likes o2",
                                           .ts_ms = 1700000000000,
                                           .n_results = 2});
      auto flushed = telemetry->flush();
      EXPECT_TRUE(flushed) << flushed.error().to_string();
    }
  }

  core::Result<std::unique_ptr<store::Kelno>> open(const std::string& path) const {
    store::KelnoOptions options;
    if (key_) options.encryption_key = *key_;
    options.telemetry = telemetry_;
    return store::open_internal(path, std::move(options), telemetry_);
  }

  // A copy of the memory's files in a directory of its own.
  std::string copy_into(const store::testing::TempDir& dir) const {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.dir()))
      std::filesystem::copy(entry.path(), dir.dir() + "/" + entry.path().filename().string(), std::filesystem::copy_options::recursive);
    return dir.path("memory.db");
  }

  const std::vector<core::Hash>& addresses() const { return addresses_; }
  bool sealed() const { return sealed_; }

 private:
  store::testing::TempDir dir_;
  bool sealed_;
  store::TelemetryMode telemetry_;
  std::optional<store::SecretKey> key_;
  std::vector<core::Hash> addresses_;
};

// A bundle of three facts from another memory, for the import verb.
inline std::string bundle_of_three(const store::testing::TempDir& dir) {
  auto other = store::open_internal(dir.path("other.db"), std::nullopt, store::TelemetryMode::Off);
  EXPECT_TRUE(other) << other.error().to_string();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store::add(**other, likes("b" + std::to_string(i), "x")));
  const std::string path = dir.path("three.bundle");
  auto written = store::bundle_since(**other, 0, path);
  EXPECT_TRUE(written) << written.error().to_string();
  return path;
}

}  // namespace kelno::run::testing
