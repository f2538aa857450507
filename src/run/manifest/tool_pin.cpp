/*
 * Turns a Tool Definition grain into the PinnedTool that a manifest keeps for one plan node, and
 * finds such definitions by tool name. pin_from_definition takes a definition already in hand and
 * returns either a whole pin or the first refusal; for a decision node it hands the `decide`
 * member to parse_decide and stores the normalised object. Both lookups share one scan, as
 * find_definition_by_name asks find_definitions_by_name for a set of one. Nothing here keeps state
 * between calls.
 */
#include "run/manifest/tool_pin.hpp"

#include <re2/re2.h>

#include "core/capability/declaration.hpp"
#include "core/decide/question.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "core/record/field_scan.hpp"
#include "core/schema/schema_validator.hpp"
#include "core/text/hex.hpp"
#include "run/executor/env_allow_policy.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/grain_page.hpp"

namespace kelno::run::manifest {
namespace {

using run_core::RunError;

constexpr std::string_view kCasPrefix = "cas://sha256:";

std::string quote_pin(std::string_view text) { return core::quote_debug(text); }

// True for an empty view as well, so the caller has to settle the length itself.
bool all_hex(std::string_view digits) {
  for (char c : digits)
    if (core::hex_digit_value(c) < 0) return false;
  return true;
}

// "cas://sha256:" and 64 lower-case digits, from either accepted form.
std::optional<std::string> normalise_cas(std::string_view uri) {
  std::string_view digits = uri;
  if (uri.starts_with(kCasPrefix)) digits = uri.substr(kCasPrefix.size());
  if (digits.size() != 64 || !all_hex(digits)) return std::nullopt;
  std::string out(kCasPrefix);
  // Folding A-F to a-f leaves one spelling per address, so the pinned text does not depend on the
  // digit case of the definition.
  for (char c : digits) out += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

// The blocks build on each other: the runtime check reads the `executor_uri` set by the executor
// block, and the capability check reads the runtime stored in the pin. A block moved up would
// judge a field that is still empty.
run_core::RunResult<PinnedTool> pin_from_definition(std::string_view node_view, const core::Hash& definition_hash,
                                                    const core::DeserializedGrain& def) {
  const std::string node(node_view);
  const std::string hash = definition_hash.to_hex();
  const std::string kind(def.get_str("kind").value_or("execution"));
  if (kind != "definition")
    return std::unexpected(RunError::unresolved_reference("node '" + node + "' binds " + hash +
                                                          " which is not a Tool Definition (kind = " + quote_pin(kind) + ")"));
  // Without a tool_name the node's own name is used and has to pass the same pattern, so a node
  // "fetch page" is refused here for its space.
  const std::string tool_name(def.get_str("tool_name").value_or(node_view));
  if (!re2::RE2::FullMatch(tool_name, core::tool_name_re()))
    return std::unexpected(RunError::unresolved_reference("node '" + node + "' binds " + hash + " whose tool_name " +
                                                          quote_pin(tool_name) +
                                                          " is not a valid tool name (1-64 chars of [A-Za-z0-9_.-])"));

  // The values follow the field order of PinnedTool, so a field added in the middle of that struct
  // shifts them. "host" stands unless a branch below replaces it.
  PinnedTool pin{node, hash, tool_name, "host", {}, {}, {}, {}, {}, {}, {}};
  const auto uri = def.get_str("executor_uri");
  const bool client = def.get_str("executor_kind") == "client";
  bool decision = false;
  // Tested before the decide address, so a client tool carrying kDecideUri is refused instead of
  // becoming a decision node.
  if (client) {
    pin.executor = "client";
    if (uri)
      return std::unexpected(RunError::code_execution_refused(
          "node '" + node + "' binds a client tool carrying executor_uri " + quote_pin(*uri) +
          " — a client tool is answered by a person through `run respond`, so it has no executor to name"));
  } else if (uri == kDecideUri) {
    decision = true;
    pin.executor = "decide";
  } else if (uri) {
    // With any other form normalise_cas gives none and the next test refuses, so a host pin holds
    // either a normalised address or, when the definition names no uri, nothing.
    pin.executor_uri = normalise_cas(*uri);
    if (!pin.executor_uri)
      return std::unexpected(RunError::code_execution_refused(
          "node '" + node + "' names executor_uri " + quote_pin(*uri) +
          ", which this build cannot dispatch — the only executable form is a content address, cas://sha256:<64 hex>"));
  }

  // "native" and an absent runtime end alike, with `pin.runtime` empty; a reader of the pin has to
  // take none as native.
  const auto runtime = def.get_str("runtime");
  if (runtime && *runtime != "native") {
    if (decision)
      return std::unexpected(RunError::code_execution_refused("node '" + node + "' is a decision node (" +
                                                              std::string(kDecideUri) + ") but declares runtime " +
                                                              quote_pin(*runtime) +
                                                              " — the host's decision backend answers it, and there "
                                                              "is no code to run"));
    // Stops client tools too, since their branch leaves `executor_uri` empty.
    if (!pin.executor_uri)
      return std::unexpected(RunError::code_execution_refused(
          "node '" + node + "' declares runtime " + quote_pin(*runtime) +
          " but names no executor_uri — a runtime routes a code blob, and there is none"));
    if (!executor::is_sandbox_runtime(*runtime))
      return std::unexpected(RunError::code_execution_refused(
          "node '" + node + "' declares runtime " + quote_pin(*runtime) +
          ", which this build cannot dispatch — accepted: native, wasm32-kelno, wasm32-kelno-io"));
    pin.runtime = std::string(*runtime);
    if (const core::Json* limits = def.find("runtime_limits")) pin.runtime_limits = *limits;
  }

  if (auto ok = core::capability::validate_transfer_limits(pin.runtime_limits ? &*pin.runtime_limits : nullptr); !ok)
    return std::unexpected(RunError::invalid_transfer_ceiling(node, ok.error()));

  const core::Json* caps = def.find("capabilities");
  // An explicit JSON null counts as not declared, both for this refusal and for the demand made of
  // an io runtime below.
  const bool has_caps = caps != nullptr && !caps->is_null();
  const bool io = pin.runtime == "wasm32-kelno-io";
  if (has_caps && !io)
    return std::unexpected(RunError::code_execution_refused(
        "node '" + node + "' declares capabilities but its runtime is " + quote_pin(pin.runtime.value_or("native")) +
        " — capabilities require runtime \"wasm32-kelno-io\""));
  if (has_caps) {
    // The parse is just a check; the pin keeps the JSON as declared. Together these branches keep
    // one rule: `capabilities` is set exactly when the runtime is "wasm32-kelno-io".
    if (auto parsed = core::capability::Declaration::parse(*caps); !parsed)
      return std::unexpected(
          RunError::code_execution_refused("node '" + node + "' declares malformed capabilities: " + parsed.error()));
    pin.capabilities = *caps;
  } else if (io) {
    return std::unexpected(RunError::code_execution_refused(
        "node '" + node +
        "' declares runtime \"wasm32-kelno-io\" but no capabilities — a capability runtime with an empty declaration "
        "can reach nothing; use \"wasm32-kelno\" for a pure module"));
  }

  const auto ask_kind = def.get_str("ask_kind");
  // "approval" is the default and leaves `pin.ask_kind` empty, so the field holds "confirmation"
  // or nothing.
  if (ask_kind && *ask_kind != "approval") {
    if (!client)
      return std::unexpected(RunError::invalid_workflow(
          "node '" + node +
          "' declares ask_kind on a host tool — only a client tool is answered by a person, so only a client tool has "
          "an ask kind"));
    if (*ask_kind != "confirmation")
      return std::unexpected(RunError::invalid_workflow("node '" + node + "' declares ask_kind " + quote_pin(*ask_kind) +
                                                        ", which this build does not understand — accepted: "
                                                        "approval, confirmation"));
    pin.ask_kind = "confirmation";
  }

  if (decision) {
    auto decide = parse_decide(node, def.find("decide"));
    if (!decide) return std::unexpected(std::move(decide).error());
    pin.decide = std::move(*decide);
  }
  return pin;
}

// Starts from the default and overwrites it: node "triage" without a `decide` gives
// {"into":"triage"}, and {"into":"route"} gives {"into":"route"}. `questions` is present in the
// result only when it was declared.
run_core::RunResult<core::Json> parse_decide(std::string_view node, const core::Json* decide) {
  auto refuse = [&](std::string detail) {
    return std::unexpected(RunError::invalid_workflow("decision node '" + std::string(node) + "': " + detail));
  };
  core::Json out = core::Json::object();
  out["into"] = std::string(node);
  if (decide == nullptr || decide->is_null()) return out;
  if (!decide->is_object()) return refuse("`decide` must be an object");
  for (auto it = decide->begin(); it != decide->end(); ++it)
    if (it.key() != "into" && it.key() != "questions")
      return refuse("unknown `decide` key " + quote_pin(it.key()) + " (accepted: questions, into)");
  if (auto into = decide->find("into"); into != decide->end()) {
    // The order matters: get_ref needs a string and front() needs a non-empty one.
    if (!into->is_string() || into->get_ref<const std::string&>().empty() ||
        into->get_ref<const std::string&>().front() == '$')
      return refuse("`into` must be a non-empty state key not starting with '$', got " + core::write_sorted(*into));
    out["into"] = *into;
  }
  if (auto questions = decide->find("questions"); questions != decide->end()) {
    auto set = core::decide::questions_from_wire(*questions);
    if (!set) return refuse(set.error().to_string());
    if (set->empty()) return refuse("`questions` is empty");
    // Written back from the parsed set instead of copied, so the stored form is the one
    // questions_to_wire produces.
    out["questions"] = core::decide::questions_to_wire(*set);
  }
  return out;
}

std::map<std::string, std::pair<core::Hash, core::DeserializedGrain>, std::less<>> find_definitions_by_name(
    store::Kelno& store, std::string_view ns, const std::set<std::string, std::less<>>& names) {
  std::map<std::string, std::pair<core::Hash, core::DeserializedGrain>, std::less<>> best;
  if (names.empty()) return best;
  // Most Tool grains of a namespace that runs journal in are the runs'
  // execution records: each record's kind and name are read in place, and
  // only a definition of a wanted name (or a record the scan cannot read)
  // is decoded and checked against its address.
  auto passed = store::each_row_of_type(store, ns, core::GrainType::Tool, [&](const store::StoredRow& row) -> core::Result<void> {
    // A record the scan cannot read falls through to the full decode. The kind and name tests are
    // repeated there because such a record has not passed them yet.
    if (auto scan = core::FieldScan::read(row.record)) {
      if (scan->get_str("kind") != "definition") return core::Result<void>{};
      const auto name = scan->get_str("tool_name");
      if (!name || !names.contains(*name)) return core::Result<void>{};
    }
    KELNO_TRY(core::DeserializedGrain g, store::decode_stored(row.record, row.address));
    if (g.get_str("kind") != "definition") return core::Result<void>{};
    const auto name = g.get_str("tool_name");
    if (!name || !names.contains(*name)) return core::Result<void>{};
    const std::int64_t created = g.get_i64("created_at").value_or(0);
    auto found = best.find(*name);
    if (found != best.end()) {
      const std::int64_t held = found->second.second.get_i64("created_at").value_or(0);
      // The held grain stays when it is newer or, at equal times, has the greater or same address:
      // (200, "a1…") beats (100, "ff…") but loses to (200, "b0…"). The winner therefore does not
      // depend on row order. A missing created_at counts as 0.
      if (created < held || (created == held && g.hash.to_hex() <= found->second.first.to_hex()))
        return core::Result<void>{};
    }
    // Key and hash are copied out before `g` is moved, as the arguments of the call below may be
    // evaluated in any order.
    std::string key(*name);
    const core::Hash hash = g.hash;
    best.insert_or_assign(std::move(key), std::pair{hash, std::move(g)});
    return core::Result<void>{};
  });
  // An error also drops the names found before it, so a caller gets no partial map.
  if (!passed) return {};
  return best;
}

std::optional<std::pair<core::Hash, core::DeserializedGrain>> find_definition_by_name(store::Kelno& store,
                                                                                      std::string_view ns,
                                                                                      std::string_view name) {
  auto found = find_definitions_by_name(store, ns, {std::string(name)});
  if (found.empty()) return std::nullopt;
  return std::move(found.begin()->second);
}

}  // namespace kelno::run::manifest
