#include "run/runner/cancel_chain.hpp"

#include <algorithm>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/grain_type.hpp"
#include "run/journal/journal_grains.hpp"
#include "run/journal/machinery_head.hpp"
#include "run/manifest/persist.hpp"
#include "run/runner/effect_helpers.hpp"
#include "store/edges/run_reads.hpp"
#include "store/kelno.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::runner {
namespace {

// The id a child of this shape would have been derived from: the text
// before the last "~", when exactly 16 bytes follow it.
std::optional<std::string_view> parent_by_shape(std::string_view run_id) {
  const auto tilde = run_id.rfind('~');
  if (tilde == std::string_view::npos || run_id.size() - tilde - 1 != 16) return std::nullopt;
  return run_id.substr(0, tilde);
}

bool is_subgraph_node(const manifest::RunManifest& m, std::string_view node) {
  return std::any_of(m.pinned.begin(), m.pinned.end(), [&](const manifest::PinnedTool& pin) {
    return pin.node == node && pin.executor == "subgraph";
  });
}

// Whether the run `parent` of namespace `ns` journaled a subgraph effect
// whose child id is `child`. Its effect records are read newest first: a
// child's drive starts right after its parent journaled the effect, so the
// record is among the newest then, and a child never costs the length of
// its parent's journal at each of its drives. Under the store lock.
core::Result<bool> journal_names_child(store::Kelno& s, std::string_view ns, std::string_view parent,
                                       std::string_view child) {
  auto loaded = manifest::load_run(s, parent);
  if (!loaded || loaded->run_ns != ns) return false;
  const manifest::RunManifest& m = loaded->manifest;
  constexpr std::uint64_t kPage = 64;
  std::optional<std::int64_t> before;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains_of_kind_newest(s, ns, parent, core::GrainType::Tool, before, kPage));
    for (const store::RunGrain& g : page) {
      before = g.seq;
      auto record = store::machinery_record(g.grain);
      if (!record || record->run_id != parent) continue;
      auto key = journal::effect_key(g.grain, parent);
      if (key && is_subgraph_node(m, key->node) && subgraph_run_id(parent, key->node, key->attempt) == child)
        return true;
    }
    if (page.size() < kPage) return false;
  }
}

// The parent a child's own link names, when that parent is a run of the
// same namespace whose subgraph node derives the child's id: a record only
// the machinery writes, in the harness namespace, that no erasure of the
// parent's journal takes away. Under the store lock.
std::optional<manifest::ParentLink> linked_parent(store::Kelno& s, std::string_view ns, std::string_view run_id) {
  auto child = manifest::load_run(s, run_id);
  if (!child || !child->parent || child->run_ns != ns) return std::nullopt;
  const manifest::ParentLink& parent = *child->parent;
  if (subgraph_run_id(parent.run_id, parent.node, parent.attempt) != run_id) return std::nullopt;
  auto loaded = manifest::load_run(s, parent.run_id);
  if (!loaded || loaded->run_ns != ns || !is_subgraph_node(loaded->manifest, parent.node)) return std::nullopt;
  return parent;
}

}  // namespace

std::optional<std::string> subgraph_parent(const cal::KelnoFacade& facade, std::string_view ns,
                                           std::string_view run_id) {
  // Every child's id has the shape: any other run is no child, unread.
  auto shaped = parent_by_shape(run_id);
  if (!shaped) return std::nullopt;
  auto parent = facade.with_store([&](store::Kelno& s) -> std::optional<std::string> {
    if (auto linked = linked_parent(s, ns, run_id)) return linked->run_id;
    // A child started before links named their parent is found from the
    // parent's journal.
    auto named = journal_names_child(s, ns, *shaped, run_id);
    if (!named || !*named) return std::nullopt;
    return std::string(*shaped);
  });
  return parent ? std::move(*parent) : std::nullopt;
}

std::optional<std::string> lost_parent_effect(const cal::KelnoFacade& facade, std::string_view ns,
                                              std::string_view run_id) {
  if (!parent_by_shape(run_id)) return std::nullopt;
  auto lost = facade.with_store([&](store::Kelno& s) -> std::optional<std::string> {
    auto parent = linked_parent(s, ns, run_id);
    if (!parent) return std::nullopt;
    auto named = journal_names_child(s, ns, parent->run_id, run_id);
    if (!named || *named) return std::nullopt;
    return "the run is the subgraph child of run '" + parent->run_id + "' (node '" + parent->node +
           "'), whose journal no longer holds its subgraph effect: a record of the parent was erased";
  });
  return lost ? std::move(*lost) : std::nullopt;
}

std::vector<std::string> cancel_chain(const cal::KelnoFacade& facade, std::string_view ns, std::string_view run_id) {
  std::vector<std::string> chain{std::string(run_id)};
  while (auto parent = subgraph_parent(facade, ns, chain.back())) chain.push_back(std::move(*parent));
  return chain;
}

std::optional<std::pair<std::string, std::string>> marker_along(const cal::KelnoFacade& facade,
                                                                const std::vector<std::string>& chain) {
  for (const std::string& id : chain) {
    auto head = facade.with_store(
        [&](store::Kelno& s) { return journal::machinery_head(s, manifest::kHarnessNs, id, "mg:cancel"); });
    if (!head || !*head) continue;
    const core::DeserializedGrain& fact = **head;
    std::string by =
        fact.get_str("author_did").transform([](std::string_view v) { return std::string(v); }).value_or("unknown");
    std::string reason =
        fact.get_str("object").transform([](std::string_view v) { return std::string(v); }).value_or("");
    return std::make_pair(std::move(by), std::move(reason));
  }
  return std::nullopt;
}

}  // namespace kelno::run::runner
