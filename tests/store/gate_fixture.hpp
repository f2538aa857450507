#pragma once
// Helpers for the anonymization gate tests: policy rows declared straight
// into the meta table (then reloaded, as an open would), a host key, and a
// detector backend whose answers a test chooses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/anon/scan.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/kelno.hpp"

namespace kelno::store::testing {

inline void declare(Kelno& store, const std::string& ns, const std::string& policy_json) {
  ASSERT_TRUE(store.meta_put("anon:" + ns, policy_json).has_value());
  auto reloaded = reload_anon_policies(store);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
}

inline KelnoOptions with_anon_key(std::uint8_t fill = 7) {
  KelnoOptions options;
  SecretKey::Bytes bytes;
  bytes.fill(fill);
  options.anon_key = SecretKey(bytes);
  return options;
}

// Finds nothing, or fails every call.
class ScriptedDetector final : public core::anon::DetectorBackend {
 public:
  explicit ScriptedDetector(bool fail) : fail_(fail) {}
  std::string_view kind() const override { return "ner"; }
  std::string_view id() const override { return "scripted-ner"; }
  core::Result<std::vector<core::anon::Detection>> detect(std::string_view) override {
    ++calls;
    if (fail_) return std::unexpected(core::KelnoError::validation("ner backend down"));
    return std::vector<core::anon::Detection>{};
  }
  int calls = 0;

 private:
  bool fail_;
};

}  // namespace kelno::store::testing
