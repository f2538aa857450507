// The facade's writes: rights first (no store mutex held), then the
// namespace's ingress step (its own hold of the mutex), then one hold of the
// mutex for the build and the store call, through a grain sink. A batch is
// checked and built whole before anything is written, so a refusal or a
// build error anywhere leaves the memory untouched.
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "cal/builder/build_grain.hpp"
#include "cal/facade/facade_sinks.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "store/governance/ingress_fields.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/batch_parallel.hpp"

namespace kelno::cal {
namespace {

using core::KelnoError;
using core::Result;
using core::Verb;

constexpr std::string_view kSharedNamespace = "shared";

const core::Json& fields_to_build(const core::Json& given, const std::optional<core::Json>& transformed) {
  return transformed ? *transformed : given;
}

// Puts the grain built from an item at the item's place, so that items can
// be built on several threads at once.
class SlotSink {
 public:
  using Output = std::monostate;
  explicit SlotSink(std::unique_ptr<core::Grain>& slot) : slot_(&slot) {}

  template <class G>
  Result<Output> consume(const G& grain) && {
    *slot_ = std::make_unique<G>(grain);
    return Output{};
  }

 private:
  std::unique_ptr<core::Grain>* slot_;
};

}  // namespace

KelnoFacade::WriteTarget KelnoFacade::write_target(const core::Json& fields) const {
  if (fields.is_object()) {
    if (auto it = fields.find("namespace"); it != fields.end() && it->is_string()) {
      return {it->get<std::string>(), false};
    }
  }
  // Without a text namespace the grain would be stored as "shared"; when
  // the check ran on the session namespace, the grain must land there, or a
  // principal allowed to write only T would be writing into "shared".
  if (session_namespace_) return {*session_namespace_, true};
  return {std::string(kSharedNamespace), false};
}

Result<std::optional<core::Json>> KelnoFacade::ingress_fields(const core::Json& fields,
                                                              const WriteTarget& target) const {
  KELNO_TRY(auto transformed,
            with_store([&](store::Kelno& s) { return store::ingress_fields(s, target.ns, fields); }));
  if (!target.stamp || !fields.is_object()) return transformed;
  core::Json stamped = transformed ? std::move(*transformed) : fields;
  stamped["namespace"] = target.ns;
  return std::optional<core::Json>{std::move(stamped)};
}

Result<core::Hash> KelnoFacade::cal_add(std::string_view grain_type, const core::Json& fields) const {
  const WriteTarget target = write_target(fields);
  KELNO_TRY_VOID(check_verb(Verb::Write, target.ns));
  KELNO_TRY(auto transformed, ingress_fields(fields, target));
  const core::Json& build_from = fields_to_build(fields, transformed);
  return with_store(
      [&](store::Kelno& s) { return build_grain_from_json(grain_type, build_from, AddSink{s}); });
}

Result<AddResult> KelnoFacade::cal_add_with_options(std::string_view grain_type, const core::Json& fields,
                                                    const AddOptions& /*options*/) const {
  KELNO_TRY(core::Hash hash, cal_add(grain_type, fields));
  return AddResult{hash, {}, 0};
}

Result<std::pair<core::Hash, bool>> KelnoFacade::cal_add_if_novel(std::string_view grain_type,
                                                                  const core::Json& fields) const {
  const WriteTarget target = write_target(fields);
  KELNO_TRY_VOID(check_verb(Verb::Write, target.ns));
  KELNO_TRY(auto transformed, ingress_fields(fields, target));
  const core::Json& build_from = fields_to_build(fields, transformed);
  return with_store(
      [&](store::Kelno& s) { return build_grain_from_json(grain_type, build_from, AddIfNovelSink{s}); });
}

Result<std::vector<core::Hash>> KelnoFacade::cal_add_batch(const std::vector<BatchItem>& items) const {
  return cal_add_batch(items, {});
}

Result<std::vector<core::Hash>> KelnoFacade::cal_add_batch(const std::vector<BatchItem>& items,
                                                           const std::function<void()>& release_items) const {
  KELNO_TRY(CheckedBatch batch, cal_add_batch_checked(items, std::nullopt, release_items));
  return std::move(batch.addresses);
}

Result<KelnoFacade::CheckedBatch> KelnoFacade::cal_add_batch_checked(
    const std::vector<BatchItem>& items, const std::optional<std::vector<core::Hash>>& expected,
    const std::function<void()>& release_items) const {
  std::vector<WriteTarget> targets;
  targets.reserve(items.size());
  for (const BatchItem& item : items) {
    targets.push_back(write_target(item.fields));
    KELNO_TRY_VOID(check_verb(Verb::Write, targets.back().ns));
  }

  // The leading items that ingress leaves as they are (no transform runs,
  // nothing is learned) are built on the store's helper threads too: each
  // build reads only its own item. The first failure in item order is
  // reported, as building them one by one would report it; from the first
  // item ingress changes (or refuses) on, items go one by one as before.
  std::vector<std::unique_ptr<core::Grain>> built(items.size());
  std::size_t untouched = 0;
  std::optional<Result<std::optional<core::Json>>> touched;
  for (; untouched < items.size(); ++untouched) {
    auto transformed = ingress_fields(items[untouched].fields, targets[untouched]);
    if (!transformed || *transformed) {
      touched = std::move(transformed);
      break;
    }
  }
  std::vector<Result<std::monostate>> outcomes(untouched);
  if (untouched > 0) {
    KELNO_TRY_VOID(with_store([&](store::Kelno& s) {
      store::for_each_grain(s, untouched, [&](std::size_t i) {
        outcomes[i] = build_grain_from_json(items[i].grain_type, items[i].fields, SlotSink{built[i]});
      });
    }));
  }
  for (Result<std::monostate>& outcome : outcomes) {
    if (!outcome) return std::unexpected(std::move(outcome).error());
  }
  for (std::size_t i = untouched; i < items.size(); ++i) {
    Result<std::optional<core::Json>> transformed =
        i == untouched ? std::move(*touched) : ingress_fields(items[i].fields, targets[i]);
    if (!transformed) return std::unexpected(std::move(transformed).error());
    KELNO_TRY_VOID(build_grain_from_json(items[i].grain_type, fields_to_build(items[i].fields, *transformed),
                                         SlotSink{built[i]}));
  }

  if (expected) {
    // The addresses the grains will be stored under, compared before the
    // write: a caller that addressed the fields itself learns of a rewrite
    // (ingress anonymization) with nothing stored.
    std::vector<core::Hash> addresses;
    addresses.reserve(built.size());
    for (const auto& grain : built) {
      KELNO_TRY(auto record, grain->serialize_dyn());
      addresses.push_back(record.hash);
    }
    if (addresses != *expected) return CheckedBatch{std::move(addresses), false};
  }
  std::vector<const core::AddableDyn*> grains;
  grains.reserve(built.size());
  for (const auto& grain : built) grains.push_back(grain.get());
  // The grains own copies of everything they were built from.
  KELNO_TRY(auto stored,
            with_store([&](store::Kelno& s) { return store::add_batch_inner(s, grains, release_items); }));
  return CheckedBatch{std::move(stored), true};
}

Result<core::Hash> KelnoFacade::cal_supersede(const core::Hash& old_hash, std::string_view grain_type,
                                              const core::Json& fields) const {
  const WriteTarget target = write_target(fields);
  if (rights().unrestricted) {
    // Rights pass for every namespace, but a mount is still never written
    // through.
    KELNO_TRY_VOID(check_verb(Verb::Supersede, target.ns));
  } else {
    // The stored namespace (egress never rewrites it; no detector runs).
    KELNO_TRY(auto old, with_store([&](store::Kelno& s) { return store::get_stored(s, old_hash); }));
    const std::string old_ns = grain_namespace(old);
    KELNO_TRY_VOID(check_verb(Verb::Supersede, old_ns));
    if (target.ns != old_ns) KELNO_TRY_VOID(check_verb(Verb::Supersede, target.ns));
  }
  KELNO_TRY(auto transformed, ingress_fields(fields, target));
  const core::Json& build_from = fields_to_build(fields, transformed);
  return with_store([&](store::Kelno& s) {
    return build_grain_from_json(grain_type, build_from, SupersedeSink{s, old_hash});
  });
}

}  // namespace kelno::cal
