/*
 * Swaps the string leaves of JSON values at the boundary between a run and its models. Both
 * directions flatten the leaves into a list, transform the list and put it back by position, so
 * they rely on the collecting and the substituting walk visiting leaves in the same order.
 * Outgoing text goes through the store's egress call. Incoming tool input has its placeholders
 * resolved, but only those found in earlier model-turn or subgraph outputs, which the caller's
 * ModelTokens gathers across calls.
 */
#include "run/runner/anon_boundary.hpp"

#include <algorithm>

#include "cal/facade/kelno_facade.hpp"
#include "core/anon/rehydrate.hpp"
#include "run/err_run.hpp"
#include "run/runner/runner.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/governance/ingress_transform.hpp"
#include "store/kelno.hpp"
#include "store/recall/egress.hpp"

namespace kelno::run::runner {

namespace {

constexpr std::string_view kDefaultPlaceholder = "[{CATEGORY}_{ID}]";

// `next` is shared by the whole recursion, so counting goes on from one sibling to the next. It
// must visit leaves exactly as collect_strings does, or replacements land on the wrong ones.
// Object keys are left as they are.
void substitute(core::Json& value, const std::vector<std::string>& replacements, std::size_t& next) {
  if (value.is_string()) {
    if (next < replacements.size()) value = replacements[next];
    ++next;
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) substitute(item, replacements, next);
  }
}

}  // namespace

void collect_strings(const core::Json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array() || value.is_object()) {
    // nlohmann keeps object members ordered by key, the order wanted here.
    for (const auto& item : value) collect_strings(item, out);
  }
}

core::Json substitute_strings(const core::Json& value, const std::vector<std::string>& replacements) {
  core::Json out = value;
  std::size_t next = 0;
  substitute(out, replacements, next);
  return out;
}

// No mode, or a mode other than "both" and "egress", means inactive. A store failure is returned
// as an error and not as inactive, so callers stop instead of passing the value on unchanged.
RunResult<bool> Runner::anon_boundary_active() const {
  auto mode = facade_->with_store([&](store::Kelno& s) { return store::anon_active_mode(s, ns_); });
  if (!mode) return std::unexpected(err_run(mode.error()));
  return *mode && (**mode == "both" || **mode == "egress");
}

RunResult<core::Json> Runner::pseudonymize_for_model(const core::Json& value) const {
  auto active = anon_boundary_active();
  if (!active) return std::unexpected(active.error());
  if (!*active) return value;
  std::vector<std::string> texts;
  collect_strings(value, texts);
  if (texts.empty()) return value;
  // The replacements are read back from this same vector after the call, so its length and order
  // must be kept for each string to return to its own leaf.
  auto done = facade_->with_store(
      [&](store::Kelno& s) { return store::egress_strings_exit(s, ns_, std::nullopt, texts); });
  if (!done) return std::unexpected(err_run(done.error()));
  return substitute_strings(value, texts);
}

// Works in three steps: gather the placeholder tokens in settled outputs not scanned yet, narrow
// the namespace's mapping to those tokens, then resolve the input's strings with it. An inactive
// boundary, an input without strings or an empty token set returns the value unchanged.
std::expected<core::Json, std::string> rehydrate_from_model(
    const Runner& runner, const core::Json& value, ModelTokens& tokens,
    const std::map<run_core::JournalKey, run_core::EffectOutcome>& settled, const std::vector<std::string>& node_ids,
    const std::vector<run_core::NodeExecutor>& executors) {
  auto active = runner.anon_boundary_active();
  if (!active) return std::unexpected(active.error().to_string());
  if (!*active) return value;
  const cal::KelnoFacade& facade = *runner.facade();
  auto placeholder = facade.with_store([&](store::Kelno& s) { return store::anon_placeholder(s, runner.ns()); });
  if (!placeholder) return std::unexpected(placeholder.error().to_string());
  const std::string template_text = placeholder->value_or(std::string(kDefaultPlaceholder));

  std::vector<std::string> texts;
  collect_strings(value, texts);
  if (texts.empty()) return value;

  // With an empty mapping no placeholder can be resolved, so each one the template recognises
  // comes back as unmatched. That makes the rehydrator serve as a token finder.
  const core::anon::TokenMapping none;
  for (const auto& [key, outcome] : settled) {
    if (tokens.scanned.contains(key)) continue;
    // Besides model turns, only outputs of nodes run as subgraphs count. Other effects are skipped
    // without being marked as scanned. A node missing from node_ids, or past the end of executors,
    // is skipped before executors is indexed.
    if (key.kind != run_core::EffectKind::Llm) {
      auto node = std::find(node_ids.begin(), node_ids.end(), key.node);
      const auto index = static_cast<std::size_t>(node - node_ids.begin());
      if (node == node_ids.end() || index >= executors.size() ||
          !std::holds_alternative<run_core::NodeExecutor::Subgraph>(executors[index].value)) {
        continue;
      }
    }
    // Marked before the outcome is looked at, so an unsuccessful one is not visited again either.
    tokens.scanned.insert(key);
    const auto* ok = std::get_if<run_core::EffectOutcome::Success>(&outcome.value);
    if (ok == nullptr) continue;
    std::vector<std::string> produced;
    collect_strings(ok->value, produced);
    for (const std::string& text : produced) {
      auto found = core::anon::rehydrate_with_template(text, none, template_text);
      if (!found) return std::unexpected(found.error().to_string());
      tokens.tokens.insert(found->unmatched.begin(), found->unmatched.end());
    }
  }
  if (tokens.tokens.empty()) return value;

  auto mapping = facade.with_store([&](store::Kelno& s) { return store::anon_mapping_for(s, runner.ns()); });
  if (!mapping) return std::unexpected(mapping.error().to_string());
  core::anon::TokenMapping known;
  // If the outputs held token A and the mapping knows A and B, only A is put back; a B in the
  // input stays as written.
  for (const auto& [token, plain] : *mapping) {
    if (tokens.tokens.contains(token)) known.emplace(token, plain);
  }
  std::vector<std::string> rehydrated;
  std::vector<std::string> unresolved;
  for (const std::string& text : texts) {
    auto back = core::anon::rehydrate_with_template(text, known, template_text);
    if (!back) return std::unexpected(back.error().to_string());
    for (const std::string& token : back->unmatched) {
      // An unmatched token that no scanned output held is left in the text. One that did is listed
      // once, however often it occurs.
      if (tokens.tokens.contains(token) && std::find(unresolved.begin(), unresolved.end(), token) == unresolved.end())
        unresolved.push_back(token);
    }
    rehydrated.push_back(std::move(back->text));
  }
  // Checked after all the texts, so the refusal names every unresolved token together.
  if (!unresolved.empty()) {
    std::string joined;
    for (const std::string& token : unresolved) {
      if (!joined.empty()) joined += ", ";
      joined += token;
    }
    return std::unexpected("the model produced placeholder" + std::string(unresolved.size() == 1 ? "" : "s") +
                           " this run cannot resolve: " + joined +
                           ". Dispatching would send the placeholder itself to the tool, so the effect is "
                           "refused instead");
  }
  return substitute_strings(value, rehydrated);
}

}  // namespace kelno::run::runner
