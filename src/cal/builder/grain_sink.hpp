#pragma once
// Receivers of one built grain. A sink is any type with
//   using Output = …;
//   core::Result<Output> consume(const G& grain) &&;   for every kind G
// The builder is a template over the sink, so `consume` is a direct call.
// The store-backed sinks (add, add-if-novel, supersede) belong to the
// facade; the ones here reach no store.
#include <concepts>
#include <memory>
#include <vector>

#include "cal/ast/ast_read.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/grain.hpp"
#include "core/grain/trigger.hpp"
#include "core/hash.hpp"
#include "core/record/grain_writer.hpp"
#include "core/result.hpp"
#include "core/schedule/schedule.hpp"

namespace kelno::cal {

template <class S>
concept GrainSink = requires(S sink, const core::Fact& fact) {
  typename S::Output;
  { std::move(sink).consume(fact) } -> std::same_as<core::Result<typename S::Output>>;
};

// Appends a copy of the grain to a batch that is added later in one go.
class CollectSink {
 public:
  using Output = std::monostate;
  explicit CollectSink(std::vector<std::unique_ptr<core::Grain>>& batch) : batch_(&batch) {}

  template <class G>
  core::Result<Output> consume(const G& grain) && {
    batch_->push_back(std::make_unique<G>(grain));
    return Output{};
  }

 private:
  std::vector<std::unique_ptr<core::Grain>>* batch_;
};

// The content address the store would give the grain; stores nothing. A
// grain without created_at takes the clock, as the store's writer does.
class AddressSink {
 public:
  using Output = core::Hash;

  template <class G>
  core::Result<Output> consume(const G& grain) && {
    KELNO_TRY(auto record, core::serialize_grain(grain));
    return record.hash;
  }
};

// Runs the trigger evaluator's authoring check on a trigger and stores
// nothing; a refusal becomes VAL-E001 carrying the TRG-E display text. It is
// meant for triggers only; any other kind passes unchecked.
class ValidateTriggerOnly {
 public:
  using Output = std::monostate;
  ValidateTriggerOnly() : reader_(make_condition_predicate_reader()) {}
  explicit ValidateTriggerOnly(core::schedule::PredicateReader reader)
      : reader_(std::move(reader)) {}

  template <class G>
  core::Result<Output> consume(const G& grain) && {
    if constexpr (std::same_as<G, core::Trigger>) {
      if (auto r = core::schedule::validate(grain, reader_); !r)
        return std::unexpected(core::KelnoError::validation(r.error().to_string()));
    }
    (void)grain;
    return Output{};
  }

 private:
  core::schedule::PredicateReader reader_;
};

}  // namespace kelno::cal
