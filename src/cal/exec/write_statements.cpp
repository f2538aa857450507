/*
 * Executes write statements against the store facade. Each execute function first checks its
 * permission, tier 1 for writes that add or replace and allow_destructive for forget and purge,
 * then builds the fields or operands, makes the store call and wraps the result in a payload.
 * Problems leave by two routes: as a CalError, or as an ordinary payload that describes the
 * failure, so a caller must look at the payload even when no error came back. Warnings are
 * appended to the caller's list and do not stop a statement.
 */
#include "cal/exec/write_statements.hpp"

#include <algorithm>
#include <map>

#include "cal/exec/executor.hpp"
#include "cal/exec/governance.hpp"
#include "cal/exec/value_convert.hpp"
#include "core/grain/grain_type.hpp"
#include "core/hash.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::cal {
namespace {

// These defaults stand in only for an absent clause; an explicit 0 is passed on as 0.
constexpr double kDefaultMergeConfidence = 0.9;
constexpr double kDefaultPurgeAgeDays = 30.0;
constexpr std::uint64_t kDefaultPurgeLimit = 1000;

// Runs before any store call, so a refused statement leaves the store untouched. The title and
// span let the error name the statement and its place.
CalResult<void> require_tier1(const CalExecutorConfig& config, std::string_view title,
                              const std::optional<Span>& span) {
  if (config.tier1_enabled) return {};
  return std::unexpected(CalError(CalErrorKind::TierOneDisabled, {std::string(title)}, span));
}

// Gives a payload, not an error: the statement counts as executed, with the store's message as its
// outcome.
CalResultPayload failed(std::string statement, std::string_view title, const core::KelnoError& error) {
  return unsupported(std::move(statement), std::string(title) + " failed: " + error.to_string());
}

// Absent, empty and whitespace-only texts are all blank; all_of is true on an empty range. A false
// result therefore also guarantees that the optional may be dereferenced.
bool is_blank(const std::optional<std::string>& text) {
  if (!text) return true;
  return std::all_of(text->begin(), text->end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::string_view strip_sha256(std::string_view text) {
  // Removes one prefix at most; 7 is its length. Text without it passes unchanged.
  if (text.starts_with("sha256:")) text.remove_prefix(7);
  return text;
}

// Nodes and edges are written even when empty, bindings and retries only when there are some.
core::Json workflow_fields(const std::vector<std::string>& nodes, const std::vector<WorkflowEdge>& edges,
                           const std::vector<std::pair<std::string, std::string>>& bindings) {
  core::Json fields = core::Json::object();
  fields["nodes"] = nodes;
  core::Json edge_list = core::Json::array();
  std::map<std::string, std::uint32_t> retries;
  for (const auto& e : edges) {
    // An edge without a condition gets an explicit null, so every edge object has the same three
    // keys.
    edge_list.push_back(core::Json{{"src", e.source},
                                   {"dst", e.target},
                                   {"cond", e.condition ? core::Json(*e.condition) : core::Json(nullptr)}});
    // Tests whether a limit was given, so a limit of 0 is recorded too.
    if (e.max_retries) {
      // Retry limits belong to the target node, not to the edge, and the largest wins: edges a to
      // c with 2 and b to c with 5 give c the limit 5. Since emplace leaves an existing entry
      // alone, the maximum is taken separately.
      auto [it, inserted] = retries.emplace(e.target, *e.max_retries);
      if (!inserted) it->second = std::max(it->second, *e.max_retries);
    }
  }
  fields["edges"] = std::move(edge_list);
  if (!bindings.empty()) {
    core::Json b = core::Json::object();
    // Expects the hash without a prefix. If a node is bound twice, the later binding replaces the
    // earlier one.
    for (const auto& [name, hash] : bindings) b[name] = "sha256:" + hash;
    fields["bindings"] = std::move(b);
  }
  if (!retries.empty()) {
    core::Json r = core::Json::object();
    for (const auto& [dst, n] : retries) r[dst] = n;
    fields["retries"] = std::move(r);
  }
  return fields;
}

// Relies on the syntax enum and the core enum using the same numbers for the same kinds.
core::GrainType kind_of(GrainTypeSingular t) { return static_cast<core::GrainType>(static_cast<std::uint8_t>(t)); }

std::string joined_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The JSON-object form's fields (the parser has read them as one object).
core::Json body_fields(const std::string& body) {
  auto parsed = core::parse_json(body);
  return parsed && parsed->is_object() ? std::move(*parsed) : core::Json::object();
}

// ADD <type> <JSON object>: the fields whole, for every kind a host may add
// with its own fields.
CalResult<CalResultPayload> execute_add_body(const AddArgs& args, const CalStoreFacade& facade,
                                             const CalExecutorConfig& config) {
  const auto& meta = core::registry::meta(kind_of(args.grain_type));
  // Uses its own permission flag: host_addable governs the JSON form, addable the SET form in
  // execute_add.
  if (!meta.host_addable) {
    return unsupported("add", "Grain type '" + std::string(meta.name) +
                                  "' cannot be created from a JSON object. Types that can: " +
                                  joined_names(core::registry::host_addable_type_names()) + ".");
  }
  core::Json fields = body_fields(*args.body);
  // Set after the body is read, so a reason in the statement replaces an add_reason inside the
  // body.
  if (args.reason && !args.reason->empty()) fields["add_reason"] = *args.reason;
  inject_write_namespace(fields, facade, config);
  auto added = facade.cal_add_with_options(meta.name, fields, AddOptions{});
  if (!added) return failed("add", "ADD", added.error());
  return payload::Added{added->hash.to_hex(), std::string(meta.name), std::nullopt, {}};
}

}  // namespace

// The configured namespace wins over one named in the fields, and the store's default fills in
// only when neither exists. Call it after all other fields are set; otherwise a later namespace
// assignment would override the configured one.
void inject_write_namespace(core::Json& fields, const CalStoreFacade& facade, const CalExecutorConfig& config) {
  if (config.namespace_name) {
    fields["namespace"] = *config.namespace_name;
    return;
  }
  // Tests for the key, not its value, so even a null namespace keeps the default out.
  if (fields.contains("namespace")) return;
  if (auto ns = facade.default_namespace()) fields["namespace"] = std::move(*ns);
}

// Options only switch flags on, so their order does not matter. AutoRelate sets its flag and also
// adds a warning on each occurrence.
AddOptions build_add_options(const std::vector<AddWithOption>& options, std::vector<std::string>& warnings) {
  AddOptions out;
  for (AddWithOption o : options) {
    switch (o) {
      case AddWithOption::ExtractEventDate:
        out.extract_event_date = true;
        break;
      case AddWithOption::AutoRelate:
        out.auto_relate = true;
        warnings.emplace_back(
            "CAL-W013: WITH auto_relate is accepted but not implemented \xE2\x80\x94 no relations are inferred. "
            "Link grains explicitly with related_to, or use WITH multi_hop(n) on recall to widen through the "
            "entity graph.");
        break;
      case AddWithOption::Sync:
        out.sync = true;
        break;
      case AddWithOption::ExtractMemories:
      case AddWithOption::Occurrence:
        break;
    }
  }
  return out;
}

CalResult<CalResultPayload> execute_add(const AddArgs& args, const CalStoreFacade& facade,
                                        const CalExecutorConfig& config, std::vector<std::string>& warnings) {
  KELNO_TRY_VOID(require_tier1(config, "ADD", args.span));
  // The JSON form branches off before the addable check because it has a check and a field source
  // of its own.
  if (args.body) return execute_add_body(args, facade, config);
  const auto& meta = core::registry::meta(kind_of(args.grain_type));
  if (!meta.addable) {
    return unsupported("add", "Grain type '" + std::string(meta.name) + "' cannot be created via ADD. Addable types: " +
                                  joined_names(core::registry::addable_type_names()) + ".");
  }
  core::Json fields = core::Json::object();
  for (const auto& [name, value] : args.fields) {
    // cal_value_to_json would turn an unbound parameter into the text "$name", and that text would
    // be stored as if it were the value. The statement is refused here instead.
    if (const auto* p = std::get_if<ParameterValue>(&value.node)) {
      return unsupported("add", "Unresolved parameter $" + p->name +
                                    " in SET clause. Parameters must be bound via LET.");
    }
    fields[name] = cal_value_to_json(value);
  }
  // An empty reason is not stored; any other replaces an add_reason given in the SET clause.
  if (args.reason && !args.reason->empty()) fields["add_reason"] = *args.reason;
  // Searches the list once, so repeating the option still gives a single warning.
  if (std::find(args.with_options.begin(), args.with_options.end(), AddWithOption::Occurrence) !=
      args.with_options.end()) {
    warnings.emplace_back(
        "CAL-W014: WITH occurrence is inert here \xE2\x80\x94 tool occurrences are recorded via record_tool_call "
        "(every binding), which stamps the per-call identity that keeps retries distinct.");
  }
  inject_write_namespace(fields, facade, config);
  const AddOptions options = build_add_options(args.with_options, warnings);
  auto added = facade.cal_add_with_options(meta.name, fields, options);
  if (!added) return failed("add", "ADD", added.error());
  payload::Added out;
  out.hash = added->hash.to_hex();
  out.grain_type = std::string(meta.name);
  // A count of zero is reported as no count at all.
  if (added->extracted_count != 0) out.extracted_count = added->extracted_count;
  out.extraction_warnings = added->extraction_warnings;
  return out;
}

CalResult<CalResultPayload> execute_add_workflow(const AddWorkflowArgs& args, const CalStoreFacade& facade,
                                                 const CalExecutorConfig& config,
                                                 std::vector<std::string>& warnings) {
  KELNO_TRY_VOID(require_tier1(config, "ADD WORKFLOW", args.span));
  core::Json fields = workflow_fields(args.nodes, args.edges, args.bindings);
  fields["name"] = args.name;
  inject_write_namespace(fields, facade, config);
  // Built only for the flags and the warnings; the fields are already complete at this point.
  const AddOptions options = build_add_options(args.with_options, warnings);
  auto added = facade.cal_add_with_options("workflow", fields, options);
  if (!added) return failed("add workflow", "ADD workflow", added.error());
  return payload::Added{added->hash.to_hex(), "workflow", std::nullopt, {}};
}

// Has two forms. With a body and a type, the new grain comes wholly from the statement and the old
// one is not read here. Otherwise the old fields are loaded and the SET clauses laid over them:
// old a=1, b=2 with SET b = 3 gives a=1, b=3.
CalResult<CalResultPayload> execute_supersede(const SupersedeArgs& args, const CalStoreFacade& facade,
                                              const CalExecutorConfig& config) {
  KELNO_TRY_VOID(require_tier1(config, "SUPERSEDE", args.span));
  auto hash = core::Hash::from_hex(strip_sha256(args.hash));
  if (!hash) return unsupported("supersede", "invalid hash: " + hash.error().to_string());
  if (args.body && args.grain_type) {
    // The JSON-object form names the new grain whole.
    core::Json fields = body_fields(*args.body);
    if (args.reason && !args.reason->empty()) fields["supersede_reason"] = *args.reason;
    auto replaced = facade.cal_supersede(*hash, core::as_str(kind_of(*args.grain_type)), fields);
    if (!replaced) return failed("supersede", "SUPERSEDE", replaced.error());
    return payload::Superseded{hash->to_hex(), replaced->to_hex()};
  }
  auto old = facade.get(*hash);
  // Two layers are unwrapped: the outer one fails when the store reports an error, the inner one
  // is empty when no grain has this hash. Both must be ruled out before the fields are read.
  if (!old) return unsupported("supersede", "cannot retrieve grain for SUPERSEDE: " + old.error().to_string());
  if (!*old) {
    return unsupported("supersede", "cannot retrieve grain for SUPERSEDE: " +
                                        core::KelnoError::not_found(*hash).to_string());
  }
  core::Json fields = core::Json::object();
  // The old fields must go in first; in the reverse order they would undo the SET clauses.
  for (const auto& [name, value] : (*old)->fields) fields[name] = value;
  for (const auto& [name, value] : args.set_clauses) fields[name] = cal_value_to_json(value);
  if (args.reason && !args.reason->empty()) fields["supersede_reason"] = *args.reason;
  // The SET form keeps the grain type of the old grain, whatever type the statement carries.
  auto replaced = facade.cal_supersede(*hash, core::as_str((*old)->grain_type), fields);
  if (!replaced) return failed("supersede", "SUPERSEDE", replaced.error());
  return payload::Superseded{hash->to_hex(), replaced->to_hex()};
}

CalResult<CalResultPayload> execute_supersede_workflow(const SupersedeWorkflowArgs& args,
                                                       const CalStoreFacade& facade,
                                                       const CalExecutorConfig& config) {
  KELNO_TRY_VOID(require_tier1(config, "SUPERSEDE WORKFLOW", args.span));
  auto hash = core::Hash::from_hex(strip_sha256(args.hash));
  if (!hash) return unsupported("supersede workflow", "invalid hash: " + hash.error().to_string());
  // The graph comes whole from the statement; old nodes and edges are not fetched or merged here.
  core::Json fields = workflow_fields(args.nodes, args.edges, args.bindings);
  if (args.reason && !args.reason->empty()) fields["supersede_reason"] = *args.reason;
  auto replaced = facade.cal_supersede(*hash, "workflow", fields);
  if (!replaced) return failed("supersede workflow", "SUPERSEDE workflow", replaced.error());
  return payload::Superseded{hash->to_hex(), replaced->to_hex()};
}

// Passes the deltas to the store instead of reading, adding and writing here, so no old value is
// held in this function that could go stale. Set fields and the reason travel in the same call.
CalResult<CalResultPayload> execute_accumulate(const AccumulateArgs& args, const CalStoreFacade& facade,
                                               const CalExecutorConfig& config) {
  KELNO_TRY_VOID(require_tier1(config, "ACCUMULATE", args.span));
  core::Json set_fields = core::Json::object();
  for (const auto& [name, value] : args.set_ops) set_fields[name] = cal_value_to_json(value);
  if (args.reason && !args.reason->empty()) set_fields["supersede_reason"] = *args.reason;
  const std::string_view type_name = core::registry::meta(kind_of(args.grain_type)).name;
  auto r = facade.cal_accumulate(type_name, args.target, args.add_ops, set_fields);
  if (!r) {
    std::string subject;
    std::string relation;
    // Only a head target names a subject and relation. For a hash target both stay empty in the
    // error.
    if (const auto* head = std::get_if<AccumulateHead>(&args.target)) {
      subject = head->subject;
      relation = head->relation;
    }
    // Three store errors become CAL errors of their own kind, pointing at the statement; the rest
    // end as a failure payload.
    switch (r.error().kind()) {
      case core::ErrorKind::AccumulateRetryExhausted:
        return std::unexpected(CalError(CalErrorKind::AccumulateRetryExhausted, {subject, relation}, args.span));
      case core::ErrorKind::AccumulateInternal:
        return std::unexpected(CalError(CalErrorKind::AccumulateInternal, {}, args.span));
      case core::ErrorKind::AccumulateBackpressure:
        return std::unexpected(CalError(CalErrorKind::AccumulateBackpressure, {subject, relation}, args.span));
      default:
        return failed("accumulate", "ACCUMULATE", r.error());
    }
  }
  payload::Accumulated out{r->old_hash.to_hex(), r->new_hash.to_hex(), {}};
  for (const auto& d : r->deltas) out.deltas.push_back({d.field, d.old_value, d.new_value});
  return out;
}

CalResult<CalResultPayload> execute_merge(const MergeArgs& args, const CalStoreFacade& facade,
                                          const CalExecutorConfig& config) {
  KELNO_TRY_VOID(require_tier1(config, "MERGE", args.span));
  // Without a confidence clause the merge runs with 0.9.
  auto merged = facade.cal_merge(args.subject, args.relation, args.object,
                                 args.confidence.value_or(kDefaultMergeConfidence), args.reason);
  if (!merged) return failed("merge", "MERGE", merged.error());
  return payload::Merged{merged->to_hex(), args.subject, args.relation, args.object};
}

CalResult<CalResultPayload> execute_remember(const RememberArgs& args, const CalStoreFacade& facade,
                                             const CalExecutorConfig& config) {
  KELNO_TRY_VOID(require_tier1(config, "REMEMBER", args.span));
  // Keeps absent and empty apart: none stays none, an empty text becomes an empty view. The views
  // point into args, which outlives the call.
  auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  auto hash = facade.cal_remember(args.content, opt(args.session_id), opt(args.role), opt(args.run_id));
  if (!hash) return failed("remember", "REMEMBER", hash.error());
  return payload::Remembered{hash->to_hex()};
}

CalResult<CalResultPayload> execute_forget(const ForgetArgs& args, const CalStoreFacade& facade,
                                           const CalExecutorConfig& config) {
  // Comes before the target is looked at, so with destructive statements switched off even a
  // malformed hash gives the same refusal payload.
  if (!config.allow_destructive) return unsupported("forget", std::string(kDestructiveDisabled));
  switch (args.kind) {
    case ForgetKind::Hash: {
      auto hash = core::Hash::from_hex(args.target);
      if (!hash) return std::unexpected(CalError(CalErrorKind::InvalidHash, {args.target}, args.span));
      // The overriding call takes a plain text, so an absent reason becomes an empty one; the
      // normal call can pass on that there was none.
      auto proof = args.override_hold ? facade.cal_delete_overriding(*hash, args.reason.value_or(""))
                                      : facade.cal_delete(*hash, args.reason ? std::optional<std::string_view>(*args.reason)
                                                                             : std::nullopt);
      if (!proof) return std::unexpected(map_store_err(proof.error(), args.span));
      return payload::Forgotten{"hash:" + args.target, proof->count};
    }
    case ForgetKind::User: {
      // Forgetting a user demands a reason, with or without an override, and this check is what
      // makes the dereferences of the reason below valid.
      if (is_blank(args.reason)) return std::unexpected(CalError(CalErrorKind::MissingReason, {}, args.span));
      auto proof = args.override_hold
                       ? facade.cal_forget_user_overriding(args.target, args.text_mentions, *args.reason)
                       : facade.cal_forget_user(args.target, args.text_mentions, *args.reason);
      if (!proof) return std::unexpected(map_store_err(proof.error(), args.span));
      // The label joins the kind of target with the text as given, so a user u1 is reported as
      // "subject:u1".
      return payload::Forgotten{"subject:" + args.target, proof->count};
    }
    case ForgetKind::Scope: {
      auto proof = facade.cal_forget_scope(args.target);
      if (!proof) return failed("forget", "FORGET SCOPE", proof.error());
      return payload::Forgotten{"scope:" + args.target, proof->count};
    }
  }
  return unsupported("forget", std::string(kDestructiveDisabled));
}

CalResult<CalResultPayload> execute_purge(const PurgeArgs& args, const CalStoreFacade& facade,
                                          const CalExecutorConfig& config) {
  if (!config.allow_destructive) return unsupported("purge", std::string(kDestructiveDisabled));
  // A reason of spaces only is refused like a missing one, before anything is purged.
  if (is_blank(args.reason)) return std::unexpected(CalError(CalErrorKind::MissingReason, {}, args.span));
  auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  // A bare purge with just a reason runs with an age of 30 days and a limit of 1000. Absent
  // namespace and type filters are passed on as none, not as empty text.
  auto count = facade.cal_purge_stale(opt(args.namespace_name), args.limit.value_or(kDefaultPurgeLimit),
                                      opt(args.grain_type), args.min_age_days.value_or(kDefaultPurgeAgeDays),
                                      *args.reason);
  if (!count) return std::unexpected(map_store_err(count.error(), args.span));
  return payload::Purged{*count};
}

}  // namespace kelno::cal
