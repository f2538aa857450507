/*
 * Copies saved queries into the declarations that name them. For each "query" read it finds the
 * body and parameters, checks the names the read supplies, and writes `body`, `body_hash` and
 * `declared`, which `read_saved_query` later works from. The first refusal ends the pass with
 * earlier reads already changed, so the map is complete only on success.
 */
#include "run/memread/pin_queries.hpp"

#include <algorithm>
#include <vector>

#include "cal/ast/ast_json.hpp"
#include "cal/present/query_registry.hpp"
#include "store/kelno.hpp"

namespace kelno::run::memread {
namespace {

struct Pinned {
  std::string body;
  std::vector<cal::QueryParam> params;
};

// A stored row wins over a built-in of the same name.
std::expected<Pinned, std::string> look_up(store::Kelno& store, const std::string& name) {
  auto row = store.meta_get(std::string(cal::kQueryMetaPrefix) + name);
  if (!row) return std::unexpected("reading it failed: " + row.error().to_string());
  if (*row) {
    auto stored = cal::read_persisted_query(**row);
    // A stored row that does not parse is an error; it does not fall back to a built-in of the
    // same name.
    if (!stored) return std::unexpected("its stored row does not parse: " + stored.error().to_string());
    return Pinned{std::move(stored->body), std::move(stored->params)};
  }
  const cal::QueryRegistry builtins;
  const cal::QueryEntry* entry = builtins.get(name);
  if (entry == nullptr || !entry->builtin) return std::unexpected(std::string("no saved query has that name"));
  return Pinned{entry->body, entry->params};
}

// A name given under both keys appears twice, which the membership tests in `check_params`
// tolerate.
std::vector<std::string> supplied_names(const core::Json& decl) {
  std::vector<std::string> names;
  for (const char* key : {"params", "params_from"}) {
    auto it = decl.find(key);
    if (it == decl.end() || !it->is_object()) continue;
    // A parsed object visits its members in ascending key order.
    for (const auto& [name, value] : it->items()) names.push_back(name);
  }
  return names;
}

// Checks both directions. With `a` required and `b` defaulted, supplying `a` passes, supplying `c`
// is refused with the list "a, b", and supplying only `b` is refused for lacking `a`.
std::expected<void, std::string> check_params(const core::Json& decl, const std::vector<cal::QueryParam>& declared) {
  const auto is_declared = [&](const std::string& name) {
    for (const auto& p : declared) {
      if (p.name == name) return true;
    }
    return false;
  };
  const std::vector<std::string> supplied = supplied_names(decl);
  for (const std::string& name : supplied) {
    if (is_declared(name)) continue;
    std::string list;
    for (const auto& p : declared) list += (list.empty() ? "" : ", ") + p.name;
    return std::unexpected("it declares no parameter `" + name + "` (declared: [" + list + "])");
  }
  for (const auto& p : declared) {
    if (p.default_value || std::find(supplied.begin(), supplied.end(), p.name) != supplied.end()) continue;
    return std::unexpected("its required parameter `" + p.name + "` is supplied by neither `params` nor `params_from`");
  }
  return {};
}

}  // namespace

run_core::RunResult<void> pin_queries(Reads& reads, store::Kelno& store) {
  for (auto& [node, decl] : reads) {
    if (decl.value("op", "") != "query") continue;
    const std::string name = decl.value("name", "");
    auto pinned = look_up(store, name);
    if (pinned) {
      // Storing the mismatch in `pinned` lets it leave through the same refusal as a failed
      // lookup.
      if (auto fits = check_params(decl, pinned->params); !fits) pinned = std::unexpected(fits.error());
    }
    if (!pinned) return std::unexpected(run_core::RunError::saved_query_unservable(node, name, pinned.error()));
    core::Json declared = core::Json::array();
    for (const auto& p : pinned->params) declared.push_back(cal::to_json(p));
    // The hash must be taken before the next line moves the body away.
    decl["body_hash"] = cal::query_body_hash(pinned->body);
    decl["body"] = std::move(pinned->body);
    decl["declared"] = std::move(declared);
  }
  return {};
}

}  // namespace kelno::run::memread
