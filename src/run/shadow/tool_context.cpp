/*
 * Condenses the tool and plan grains a run manifest points at into the lookups the step machine
 * uses. Both public functions walk the pins, pass over those whose executor they do not serve or
 * whose hash is empty, and read the rest through stored_tool. The first unreadable tool ends the
 * walk with its error, so no partial result is returned. The plan's purpose line is optional
 * instead: plan_goal turns each failure into none.
 */
#include "run/shadow/tool_context.hpp"

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/tool.hpp"
#include "core/text/trim.hpp"
#include "run/err_run.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::shadow {
namespace {

// Parses the hash, reads the grain and converts it to a Tool; a failure at any of the three steps
// goes through err_run, so callers can forward it as it is.
run_core::RunResult<core::Tool> stored_tool(const cal::KelnoFacade& facade, std::string_view tool_hash) {
  auto hash = core::Hash::from_hex(tool_hash);
  if (!hash) return std::unexpected(err_run(hash.error()));
  auto grain = facade.with_store([&](store::Kelno& s) { return store::get_stored(s, *hash); });
  if (!grain) return std::unexpected(err_run(grain.error()));
  auto tool = core::to_tool(*grain);
  if (!tool) return std::unexpected(err_run(tool.error()));
  return std::move(*tool);
}

// Missing and blank text both give none, which lets plan_goal fall through from a blank goal to
// the description.
std::optional<std::string> trimmed_text(const core::DeserializedGrain& grain, std::string_view name) {
  const auto text = grain.get_str(name);
  if (!text) return std::nullopt;
  const std::string_view t = core::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> plan_goal(const cal::KelnoFacade& facade, std::string_view plan_hash) {
  auto hash = core::Hash::from_hex(plan_hash);
  if (!hash) return std::nullopt;
  auto grain = facade.with_store([&](store::Kelno& s) { return store::get_stored(s, *hash); });
  if (!grain) return std::nullopt;
  const std::optional<std::string> name = trimmed_text(*grain, "name");
  std::optional<std::string> purpose = trimmed_text(*grain, "goal");
  if (!purpose) purpose = trimmed_text(*grain, "description");
  // A name "Triage" with goal "Sort mail" gives "Triage — Sort mail"; with only one of them
  // present, that one stands alone.
  if (name && purpose) return *name + " — " + *purpose;
  return name ? name : purpose;
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // The line is shorter than the text only when a newline was found, so this drops the "\r" of a
  // "\r\n" pair.
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(core::trim_white_space(line));
}

}  // namespace

run_core::RunResult<ArgSchemas> arg_schemas_for(const cal::KelnoFacade& store,
                                                const std::vector<manifest::PinnedTool>& pinned) {
  ArgSchemas schemas;
  for (const manifest::PinnedTool& pin : pinned) {
    if ((pin.executor != "host" && pin.executor != "decide") || pin.tool_hash.empty()) continue;
    auto tool = stored_tool(store, pin.tool_hash);
    if (!tool) return std::unexpected(std::move(tool.error()));
    // An unset strict flag counts as not strict. When two pins share a tool name, the later one's
    // schema replaces the earlier.
    if (tool->strict == std::optional(true) && tool->input_schema) schemas.insert_or_assign(pin.tool_name, *tool->input_schema);
  }
  return schemas;
}

run_core::RunResult<DecideContext> decide_context_for(const cal::KelnoFacade& store,
                                                      const manifest::RunManifest& manifest) {
  DecideContext context;
  // Returning here means a run without a decider costs no store reads.
  if (!manifest.decider) return context;
  context.goal = plan_goal(store, manifest.plan_hash);
  for (const manifest::PinnedTool& pin : manifest.pinned) {
    if (pin.executor != "host" || pin.tool_hash.empty()) continue;
    auto tool = stored_tool(store, pin.tool_hash);
    if (!tool) return std::unexpected(std::move(tool.error()));
    if (tool->tool_description) context.tool_descriptions.insert_or_assign(pin.tool_name, first_line(*tool->tool_description));
  }
  return context;
}

}  // namespace kelno::run::shadow
