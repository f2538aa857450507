#pragma once
// The store-backed grain sinks. Each is made by a facade write after the
// store mutex is taken, receives the one grain the builder produced, and is
// dropped before the mutex is released; none of them locks anything itself.
// Batches need no store sink: the builder's CollectSink gathers the grains
// without the store, and the facade writes them in one go.
#include <utility>

#include "cal/builder/grain_sink.hpp"
#include "core/grain/grain.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/kelno.hpp"

namespace kelno::cal {

// One grain through the store's batch add: one transaction, every index
// row, one op-log row, attestation after the commit when a key is set.
core::Result<core::Hash> add_one_grain(store::Kelno& store, const core::AddableDyn& grain);
// The idempotent add of the store.
core::Result<std::pair<core::Hash, bool>> add_one_grain_if_novel(store::Kelno& store,
                                                                 const core::AddableDyn& grain);
// Writes `new_version` (a copy the caller owns; its derived_from is
// overwritten with the target's address) as the target's new version.
core::Result<core::Hash> supersede_grain(store::Kelno& store, const core::Hash& target, core::Grain& new_version);

class AddSink {
 public:
  using Output = core::Hash;
  explicit AddSink(store::Kelno& store) : store_(&store) {}

  template <class G>
  core::Result<Output> consume(const G& grain) && {
    return add_one_grain(*store_, grain);
  }

 private:
  store::Kelno* store_;
};

class AddIfNovelSink {
 public:
  using Output = std::pair<core::Hash, bool>;
  explicit AddIfNovelSink(store::Kelno& store) : store_(&store) {}

  template <class G>
  core::Result<Output> consume(const G& grain) && {
    return add_one_grain_if_novel(*store_, grain);
  }

 private:
  store::Kelno* store_;
};

class SupersedeSink {
 public:
  using Output = core::Hash;
  SupersedeSink(store::Kelno& store, const core::Hash& target) : store_(&store), target_(target) {}

  template <class G>
  core::Result<Output> consume(const G& grain) && {
    // The builder's grain is borrowed; the store stamps derived_from into
    // the version it writes, so it gets a copy.
    G copy = grain;
    return supersede_grain(*store_, target_, copy);
  }

 private:
  store::Kelno* store_;
  core::Hash target_;
};

}  // namespace kelno::cal
