/*
 * Executes the query body pinned in a declaration, without looking the name up again. The body is
 * first compared with its recorded hash, then parameters are bound from literals and from the
 * node's input, then the bound text is checked for statements that could leave the namespace, and
 * only then does the executor run it. Failures are sorted by cause: a bad pin, a fault in the
 * query or its parameters, or a store failure underneath.
 */
#include "run/memread/query_read.hpp"

#include "cal/ast/ast_read.hpp"
#include "cal/exec/executor.hpp"
#include "cal/exec/run_query.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "cal/present/query_registry.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "run/memread/declared_reads.hpp"
#include "run/memread/execute.hpp"
#include "run/memread/query_scope.hpp"

namespace kelno::run::memread {
namespace {

using core::Json;
using run_core::FailCause;

using QueryFailure = std::unexpected<QueryReadFailure>;

// Points into the declaration without copying, so the result must not outlive it; null stands for
// missing or not text.
const std::string* text_member(const Json& decl, const char* key) {
  auto it = decl.find(key);
  return it != decl.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Scopes are statement classes: "read" keeps the body to reading
// statements, the namespace keeps every recall to the read's own one.
cal::CalExecutorConfig read_config(const std::string& ns) {
  cal::CalExecutorConfig config;
  config.scopes = {"read"};
  config.namespace_name = ns;
  config.max_limit = 1000;
  config.default_limit = 50;
  config.manifest_sample_rate = 0.0;
  config.tier1_enabled = false;
  config.allow_destructive = false;
  return config;
}

// A store failure underneath the statement, not a fault of the query.
bool store_failed(const cal::CalError& e) {
  using K = cal::CalErrorKind;
  // Both tests are needed, since these kinds also cover faults of the query itself. An
  // InvalidQuery counts as a store failure only when its first argument starts with "STO"; the
  // caller then blames the executor and not the query.
  const K k = e.kind();
  if (k != K::CryptoError && k != K::InvalidQuery && k != K::StoreError && k != K::NotAuthorized) return false;
  return !e.args().empty() && e.args().front().size() >= 3 && e.args().front().starts_with("STO");
}

// Fills two outputs from the same values: typed bindings for the executor and, in `recorded`, the
// raw JSON for the read record. The first value that is no literal stops the binding. `recorded`
// must arrive as an object.
std::expected<cal::QueryBindings, QueryReadFailure> bind_query(const Json& decl, const Json& input, Json& recorded) {
  cal::QueryBindings bound;
  const auto schema = [](std::string text) {
    return QueryFailure(QueryReadFailure{FailCause::SchemaValidationFailed, "memory read: " + std::move(text)});
  };
  if (auto it = decl.find("params"); it != decl.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      auto literal = param_value(value);
      if (!literal) return schema("`params." + key + "` is not a CAL literal");
      bound.emplace_back(key, std::move(*literal));
      recorded[key] = value;
    }
  }
  if (auto it = decl.find("params_from"); it != decl.end() && it->is_object()) {
    for (const auto& [key, pointer] : it->items()) {
      // A pointer that is not text is written out only for the error message; the lookup is
      // skipped and it fails as unresolved.
      const std::string text = pointer.is_string() ? pointer.get<std::string>() : core::write_sorted(pointer);
      const Json* found = pointer.is_string() ? find_pointer(input, text) : nullptr;
      if (found == nullptr)
        return schema("`params_from." + key + "` " + text + " does not resolve against the node's input");
      auto literal = param_value(*found);
      if (!literal)
        return schema("`params_from." + key + "` resolved to " + core::write_sorted(*found) +
                      ", which is not a string, number, boolean or an array of them");
      bound.emplace_back(key, std::move(*literal));
      // Records the value that was found, not the pointer, so the record shows what the query ran
      // with.
      recorded[key] = *found;
    }
  }
  return bound;
}

}  // namespace

std::expected<std::pair<Json, Json>, QueryReadFailure> read_saved_query(const cal::KelnoFacade& facade,
                                                                        const std::string& ns, const Json& decl,
                                                                        const Json& input) {
  const std::string* name_member = text_member(decl, "name");
  const std::string name = name_member != nullptr ? *name_member : std::string();
  const std::string* body = text_member(decl, "body");
  const std::string* body_hash = text_member(decl, "body_hash");
  const std::string head = "RUN-E031: memory read of saved query " + core::quote_debug(name) + ": ";
  if (body == nullptr || body_hash == nullptr)
    return QueryFailure(QueryReadFailure{FailCause::Unknown,
                                    head + "the manifest carries no pinned body \u2014 the run cannot read a body "
                                           "it did not pin at start"});
  // Recomputed on each read, so a body or hash changed since pinning stops the read before any
  // parameter is bound.
  if (cal::query_body_hash(*body) != *body_hash)
    return QueryFailure(QueryReadFailure{FailCause::Unknown, head + "the pinned body no longer matches its recorded hash"});

  std::vector<cal::QueryParam> declared;
  if (auto it = decl.find("declared"); it != decl.end()) {
    if (auto read = cal::query_params_from_json(*it)) declared = std::move(*read);
  }
  Json recorded = Json::object();
  auto bound = bind_query(decl, input, recorded);
  if (!bound) return QueryFailure(std::move(bound).error());

  // For faults of the query or its statements; the cause is a schema failure, unlike the pin
  // failures above.
  const auto own_fault = [&](const std::string& text) {
    return QueryFailure(QueryReadFailure{FailCause::SchemaValidationFailed,
                                    "memory read: saved query " + core::quote_debug(name) + ": " + text});
  };
  const cal::CalExecutor executor(read_config(ns));
  // Refused before anything runs; a body that does not bind or parse is
  // left to the executor, which reports it in its own words.
  std::vector<std::string> ignored;
  // A trial binding whose text serves only the confinement check; the executor is given the
  // original body and binds it again. The check needs the bound and parsed form, and it must stay
  // ahead of the execution.
  if (auto text = cal::bind_query_body(name, *body, declared, *bound, std::nullopt, ignored)) {
    if (auto parsed = executor.parse_cached(*text)) {
      if (auto kind = unconfined_statement(*parsed))
        return own_fault("a run's memory read cannot run `" + *kind + "`: it could read outside the namespace '" +
                         ns + "'");
    }
  }
  auto result = executor.execute_query_body(*body, declared, *bound, name, facade);
  if (!result) {
    // Tested first, because the fallback below would report a store failure as a fault of the
    // saved query.
    if (store_failed(result.error()))
      return QueryFailure(QueryReadFailure{FailCause::ExecutorError, "memory read: " + result.error().to_string()});
    return own_fault(result.error().to_string());
  }
  Json payload = result->payload_json();
  Json grains = Json::array();
  // A payload that is not an object yields its own end iterator, so the search is skipped and the
  // list of hashes stays empty.
  if (auto it = payload.is_object() ? payload.find("grains") : payload.end(); it != payload.end() && it->is_array()) {
    for (const Json& g : *it) {
      if (!g.is_object()) continue;
      auto hash = g.find("hash");
      // Entries without a usable hash are left out of the record, though they stay in the payload,
      // so this list can be shorter than the payload's.
      if (hash != g.end() && hash->is_string() && !hash->get_ref<const std::string&>().empty()) grains.push_back(*hash);
    }
  }
  // The record carries the body's hash in place of its text, which ties the read to the exact body
  // that ran.
  Json record{{"body_hash", *body_hash}, {"grains", std::move(grains)}, {"name", name},
              {"ns", ns},               {"op", "query"},             {"params", std::move(recorded)},
              {"result_count", result->result_count}};
  return std::pair{std::move(payload), std::move(record)};
}

}  // namespace kelno::run::memread
