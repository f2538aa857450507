#pragma once
// What an inspection shows of a run's manifest, derived once per stored
// manifest and kept on the handle. A dashboard inspects the same few runs
// every few seconds; decoding the manifest (every pinned tool of the plan)
// each time was most of an inspection's cost and most of its allocations.
// An entry is used only while the records it was derived from are stored
// with exactly the bytes they had, so a record altered or removed since is
// read afresh and answers (or fails) as it would without the cache.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "store/db.hpp"

namespace kelno::run::runner {

struct ManifestFacts {
  std::string plan_hash;
  std::string principal;
  std::string pinned;  // compact JSON text, objects with keys in byte order
  core::Json budgets;
  core::Json fork_of;  // null when the run is no fork
  core::Json limits;
};

struct InspectCacheEntry {
  core::Hash config;
  store::Bytes config_record;
  std::optional<core::Hash> input;  // the stored input the manifest names
  store::Bytes input_record;
  std::shared_ptr<const ManifestFacts> facts;

  std::size_t bytes() const { return config_record.size() + input_record.size() + facts->pinned.size(); }
};

class InspectCache {
 public:
  // A handle inspects a few runs at a time; the bounds keep a host that
  // inspects many from growing the cache with them.
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;

  std::shared_ptr<const InspectCacheEntry> find(const core::Hash& config) const;
  // Replaces an entry of the same manifest; the least recently kept go
  // first when a bound is passed. An entry above the byte bound is not kept.
  void keep(std::shared_ptr<const InspectCacheEntry> entry);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const InspectCacheEntry>> entries_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace kelno::run::runner
