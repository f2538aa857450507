/*
 * Judges entries by their JSON fields alone, without a store, and returns the first refusal as a
 * plain message. The checks on whole entries put the entry's file in front of it;
 * validate_evalset_cases knows no file, so check_evalset adds it. carries_code decides which
 * entries count as code, and executors_of lists exactly those in entry order, an order that
 * check_pins depends on.
 */
#include "pack/checks.hpp"

#include <optional>

#include "cal/builder/build_grain.hpp"
#include "core/capability/declaration.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::pack {
namespace {

using CheckRefusal = std::unexpected<std::string>;

// A value of another type is treated like a missing one, so a numeric "runtime" counts as no
// runtime in the checks below.
std::optional<std::string> text_field(const core::Json& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "input" may hold any value, even null, since only its presence is tested. "equals" also accepts
// any value and settles the case, so "contains" is looked at, and must be text, only when "equals"
// is absent.
bool valid_case(const core::Json& c) {
  if (!c.is_object()) return false;
  auto name = c.find("name");
  if (name == c.end() || !name->is_string()) return false;
  if (!c.contains("input")) return false;
  auto expect = c.find("expect");
  if (expect == c.end() || !expect->is_object()) return false;
  if (expect->contains("equals")) return true;
  auto contains = expect->find("contains");
  return contains != expect->end() && contains->is_string();
}

}  // namespace

// Capabilities and the capability runtime must come together: either one without the other is
// refused. Any runtime then also needs an executor_uri, while an executor_uri without a runtime
// passes.
std::expected<void, std::string> check_tool(const Entry& entry, std::vector<std::string>& warnings) {
  const std::optional<std::string> runtime = text_field(entry.fields, "runtime");
  const std::optional<std::string> executor = text_field(entry.fields, "executor_uri");
  const auto capabilities = entry.fields.find("capabilities");
  if (capabilities != entry.fields.end()) {
    if (!runtime || *runtime != kCapabilityRuntime) {
      return CheckRefusal(entry.file + ": declares capabilities but runtime is " +
                     core::quote_debug(runtime ? *runtime : std::string("native")) +
                     " \xE2\x80\x94 capabilities require runtime \"wasm32-kelno-io\"");
    }
    auto declaration = core::capability::Declaration::parse(*capabilities);
    if (!declaration) return CheckRefusal(entry.file + ": malformed capabilities: " + declaration.error());
  } else if (runtime && *runtime == kCapabilityRuntime) {
    return CheckRefusal(entry.file +
                   ": declares runtime \"wasm32-kelno-io\" but no capabilities \xE2\x80\x94 a capability runtime with "
                   "an empty declaration can reach nothing");
  }
  if (runtime && !executor) {
    return CheckRefusal(entry.file +
                   ": declares a runtime but names no executor_uri \xE2\x80\x94 a runtime routes a code blob, and "
                   "there is none");
  }
  // This only warns, so the tool is still accepted. The prefix alone is tested here, not the
  // digits after it, and the decision executor is exempt because it is not a content address.
  if (executor && !executor->starts_with(kCasPrefix) && *executor != kDecideExecutor) {
    warnings.push_back(entry.file +
                       ": executor_uri is not a content address \xE2\x80\x94 this host can only dispatch "
                       "cas://sha256:<64 hex>");
  }
  return {};
}

std::expected<void, std::string> validate_evalset_cases(const std::vector<core::Json>& cases) {
  if (cases.empty()) return CheckRefusal("an evalset needs at least one case");
  // Stops at the first bad case and counts from zero, so a fault in the second case is reported as
  // "case 1".
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!valid_case(cases[i])) {
      return CheckRefusal("case " + std::to_string(i) +
                     " must be {\"name\", \"input\", \"expect\": {\"equals\": \xE2\x80\xA6} | {\"contains\": "
                     "\"\xE2\x80\xA6\"}}");
    }
  }
  return {};
}

std::expected<void, std::string> check_evalset(const Entry& entry) {
  if (entry.grain_type != "fact" || text_field(entry.fields, "relation") != std::optional<std::string>("mg:evalset"))
    return {};
  // "object" is text that itself holds JSON, so it is parsed a second time here; a nested JSON
  // object in its place is refused as missing.
  const std::optional<std::string> object = text_field(entry.fields, "object");
  if (!object) return CheckRefusal(entry.file + ": an mg:evalset fact needs its cases in \"object\"");
  auto parsed = core::parse_json(*object);
  if (!parsed) return CheckRefusal(entry.file + ": evalset object is not JSON: " + parsed.error().to_string());
  // find is called only on an object. The test below repeats is_object first, so a parsed list or
  // number is refused before `cases` is dereferenced.
  auto cases = parsed->is_object() ? parsed->find("cases") : parsed->end();
  if (!parsed->is_object() || cases == parsed->end() || !cases->is_array())
    return CheckRefusal(entry.file + ": evalset names no \"cases\" list");
  auto checked = validate_evalset_cases(cases->get<std::vector<core::Json>>());
  if (!checked) return CheckRefusal(entry.file + ": " + checked.error());
  return {};
}

std::expected<void, std::string> check_trigger(const Entry& entry) {
  if (entry.grain_type != "trigger") return {};
  // Uses the same builder as resolve_addresses, but with a sink that asks for the trigger's
  // validation instead of an address.
  auto checked = cal::build_grain_from_json(entry.grain_type, entry.fields, cal::ValidateTriggerOnly{});
  if (!checked) return CheckRefusal(entry.file + ": " + checked.error().to_string());
  return {};
}

bool carries_code(const Entry& entry) {
  const std::optional<std::string> executor = text_field(entry.fields, "executor_uri");
  return executor && *executor != kDecideExecutor;
}

std::vector<ExecutorRow> executors_of(const std::vector<Entry>& entries) {
  std::vector<ExecutorRow> rows;
  for (const Entry& entry : entries) {
    if (!carries_code(entry)) continue;
    // Dereferencing executor_uri holds because carries_code has just found it to be text. A tool
    // without a text tool_name is listed under its entry id.
    rows.push_back({text_field(entry.fields, "tool_name").value_or(entry.id), entry.file,
                    *text_field(entry.fields, "executor_uri"), false});
  }
  return rows;
}

}  // namespace kelno::pack
