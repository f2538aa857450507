// GRANT, REVOKE and SHOW GRANTS through the facade, and the reviewer's
// decisions through the attached governance host. A failing call becomes an
// "unsupported" payload titled after the statement, except an authorization
// refusal, which is an error like every other refused right.
#include "cal/exec/executor.hpp"
#include "cal/exec/governance.hpp"
#include "core/authz/grant.hpp"

namespace kelno::cal {
namespace {

constexpr std::string_view kUnwired =
    "governance is not wired on this surface \xE2\x80\x94 the host attaches a GovernanceHost "
    "(CalExecutor::with_governance) to back RUN LOOP, APPROVE, REJECT, APPLY, ROLLBACK, and the loop DESCRIBE "
    "reads";

// Only the prefix of the code is tested, so a new AUT- code counts as a refusal without a change
// here, while MEM-E001 or CRY-E001 does not.
bool is_authz(const core::KelnoError& error) { return error.code().starts_with("AUT-"); }

// Builds the NotAuthorized error for store and host failures alike. The store's own code is kept
// beside the CAL kind, so the original refusal stays identifiable.
CalError denied(const core::KelnoError& error, const std::optional<Span>& span) {
  CalError out(CalErrorKind::NotAuthorized, {error.to_string()}, span);
  out.set_store_code(std::string(error.code()));
  return out;
}

// A refused right is an error, told by the error's own code; any other
// failure is the statement's "unsupported" answer with the error's text.
CalResult<CalResultPayload> failed(std::string statement, std::string_view title, const core::KelnoError& error,
                                   const std::optional<Span>& span) {
  if (is_authz(error)) return std::unexpected(denied(error, span));
  return unsupported(std::move(statement), std::string(title) + " failed: " + error.to_string());
}

// The counterpart of failed() for host errors. The host's text is used even when a shared error is
// present but is no refusal; testing error.shared first keeps the dereference valid.
CalResult<CalResultPayload> host_failed(std::string statement, std::string_view title, const GovernanceError& error,
                                        const std::optional<Span>& span) {
  if (error.shared && is_authz(*error.shared)) return std::unexpected(denied(*error.shared, span));
  return unsupported(std::move(statement), std::string(title) + " failed: " + error.text);
}

// GRANT and REVOKE call this before they touch the facade, so with the tier disabled neither
// reaches the store. SHOW GRANTS does not call it.
CalResult<void> require_tier1(const CalExecutorConfig& config, std::string_view title,
                              const std::optional<Span>& span) {
  if (config.tier1_enabled) return {};
  return std::unexpected(CalError(CalErrorKind::TierOneDisabled, {std::string(title)}, span));
}

// The object form of the verbs that name a verb; the others are checked,
// and refused, by the facade.
std::string object_of(const DclBody& body) {
  core::Grant grant;
  for (const auto& v : body.verbs) {
    // An unknown verb is left out and not reported. GRANT calls this only after the facade has
    // accepted the statement, so the gap affects the payload text and not what was granted.
    if (auto verb = core::parse_verb(v)) grant.verbs.push_back(*verb);
  }
  grant.namespaces = body.namespaces;
  return grant.to_object_string();
}

// The view points into the statement's body, so the body must outlive the call it is passed to. A
// reason that is present but empty stays present.
std::optional<std::string_view> reason_of(const DclBody& body) {
  if (!body.reason) return std::nullopt;
  return std::string_view(*body.reason);
}

core::Json grant_row(const GrantRow& row) {
  core::Json out{{"hash", row.hash}, {"object", row.object}, {"principal", row.principal}};
  auto grant = core::Grant::from_object_string(row.object);
  // An object string that does not parse still yields a row with its hash, object and principal,
  // so one such row does not fail SHOW GRANTS. Null lists mean it could not be parsed; an empty
  // array means it parsed and held none.
  if (!grant) {
    out["namespaces"] = nullptr;
    out["verbs"] = nullptr;
    return out;
  }
  core::Json verbs = core::Json::array();
  for (auto v : grant->verbs) verbs.push_back(std::string(core::verb_name(v)));
  out["namespaces"] = grant->namespaces;
  out["verbs"] = std::move(verbs);
  return out;
}

}  // namespace

CalResult<CalResultPayload> execute_grant(const CalExecutor& executor, const GrantStmt& stmt,
                                          const CalStoreFacade& facade) {
  KELNO_TRY_VOID(require_tier1(executor.config(), "GRANT", stmt.span));
  const DclBody& b = stmt.body;
  auto hash = facade.cal_grant(b.principal, b.verbs, b.namespaces, reason_of(b));
  if (!hash) return failed("grant", "GRANT", hash.error(), stmt.span);
  // The object text is rebuilt from the statement, not read back from the store; the hash is the
  // facade's.
  return payload::Granted{b.principal, object_of(b), hash->to_hex()};
}

CalResult<CalResultPayload> execute_revoke(const CalExecutor& executor, const RevokeStmt& stmt,
                                           const CalStoreFacade& facade) {
  KELNO_TRY_VOID(require_tier1(executor.config(), "REVOKE", stmt.span));
  const DclBody& b = stmt.body;
  auto touched = facade.cal_revoke(b.principal, b.verbs, b.namespaces, reason_of(b));
  if (!touched) return failed("revoke", "REVOKE", touched.error(), stmt.span);
  return payload::Revoked{b.principal, *touched};
}

CalResult<CalResultPayload> execute_show_grants(const ShowGrantsStmt& stmt, const CalStoreFacade& facade) {
  std::optional<std::string_view> principal;
  if (stmt.principal) principal = *stmt.principal;
  auto rows = facade.cal_show_grants(principal);
  if (!rows) return failed("show_grants", "SHOW GRANTS", rows.error(), stmt.span);
  payload::GrantList out;
  for (const auto& row : *rows) out.grants.push_back(grant_row(row));
  return out;
}

CalResult<CalResultPayload> execute_define_template(const DefineTemplateStmt& stmt, const CalStoreFacade& facade) {
  std::optional<std::string_view> description, parent;
  if (stmt.description) description = *stmt.description;
  if (stmt.parent) parent = *stmt.parent;
  auto defined = facade.define_template(stmt.name, stmt.source, description, parent, stmt.grain_types);
  if (defined) return payload::TemplateDefined{stmt.name};
  const std::string text = defined.error().to_string();
  // The refusal test comes before the text search, because a refusal whose message happens to
  // contain a word such as "syntax" would otherwise be reported as a template error.
  if (is_authz(defined.error())) return std::unexpected(denied(defined.error(), stmt.span));
  // These are substrings, not whole codes: CAL-E04 matches CAL-E040 to CAL-E049, and CAL-E11
  // matches CAL-E110 to CAL-E119. Changing the wording of a store error can therefore change the
  // kind reported here.
  for (std::string_view mark : {"CAL-E04", "CAL-E11", "Unknown template", "Invalid template", "syntax"}) {
    if (text.find(mark) != std::string::npos) {
      return std::unexpected(CalError(CalErrorKind::TemplateSyntax, {text}, stmt.span));
    }
  }
  return std::unexpected(CalError(CalErrorKind::InvalidTemplateName, {stmt.name}, stmt.span));
}

CalResult<CalResultPayload> execute_drop_template(const CalExecutor& executor, const DropTemplateStmt& stmt,
                                                  const CalStoreFacade& facade) {
  // Checked before the facade is called, so an executor without the right setting drops nothing
  // and gives the same answer whether or not the template exists.
  if (!executor.config().allow_destructive) {
    return unsupported("drop_template", std::string(kDestructiveDisabled));
  }
  auto dropped = facade.drop_template(stmt.name);
  if (!dropped) return failed("drop_template", "DROP TEMPLATE", dropped.error(), stmt.span);
  return payload::TemplateDropped{stmt.name};
}

// The parser has checked the name and the body; what the facade refuses is
// the registry's rule (a built-in's name, the entry limit) or a right.
CalResult<CalResultPayload> execute_define_query(const DefineQueryStmt& stmt, const CalStoreFacade& facade) {
  std::optional<std::string_view> description;
  if (stmt.description) description = *stmt.description;
  auto defined = facade.define_query(stmt.name, stmt.body, description, stmt.params);
  if (defined) return payload::QueryDefined{stmt.name};
  const core::KelnoError& error = defined.error();
  // Refusals go first, so one that is also of kind Validation is still reported as a refusal.
  if (is_authz(error)) return std::unexpected(denied(error, stmt.span));
  if (error.kind() == core::ErrorKind::Validation) {
    return std::unexpected(CalError(CalErrorKind::InvalidQueryBody, {error.to_string()}, stmt.span));
  }
  // A store that cannot write (read-only, storage) is not a bad body.
  return std::unexpected(map_store_err(error, stmt.span));
}

CalResult<CalResultPayload> execute_drop_query(const CalExecutor& executor, const DropQueryStmt& stmt,
                                               const CalStoreFacade& facade) {
  if (!executor.config().allow_destructive) return unsupported("drop_query", std::string(kDestructiveDisabled));
  auto dropped = facade.drop_query(stmt.name);
  if (!dropped) return failed("drop_query", "DROP QUERY", dropped.error(), stmt.span);
  return payload::QueryDropped{stmt.name};
}

CalResult<CalResultPayload> execute_run_loop(const CalExecutor& executor, const RunLoopStmt& stmt,
                                             const CalStoreFacade& facade) {
  const auto& host = executor.governance();
  if (!host) return unsupported("run_loop", std::string(kUnwired));
  RunLoopOptions options;
  options.full_sweep = stmt.full_sweep;
  options.min_new = stmt.min_new;
  // Set only when the statement gave a value; otherwise the default in RunLoopOptions stands.
  if (stmt.if_stale_ms) options.if_stale_ms = static_cast<std::uint64_t>(*stmt.if_stale_ms);
  auto ran = host->run_loop(facade, options);
  if (!ran) return host_failed("run_loop", "RUN LOOP", ran.error(), stmt.span);
  return payload::LoopRan{std::move(*ran)};
}

// Runs APPROVE, REJECT, APPLY and ROLLBACK. The kind picks the host call, and the statement
// supplies the hash and the reason to each. The facade is only passed through to the host; nothing
// is read or written on it here.
CalResult<CalResultPayload> execute_decision(const CalExecutor& executor, StatementKind kind,
                                             const GovernanceStmt& stmt, const CalStoreFacade& facade) {
  const std::string name = statement_type_name(kind);
  const auto& host = executor.governance();
  if (!host) return unsupported(name, std::string(kUnwired));
  switch (kind) {
    case StatementKind::Approve:
    case StatementKind::Reject: {
      // One host call covers both statements. The flag also selects the title of a failure and the
      // word in the payload, so the three stay in step.
      const bool reject = kind == StatementKind::Reject;
      auto r = host->review(facade, stmt.hash, reject, stmt.reason);
      if (!r) return host_failed(name, reject ? "REJECT" : "APPROVE", r.error(), stmt.span);
      return payload::Reviewed{stmt.hash, reject ? "reject" : "approve"};
    }
    case StatementKind::ApplyRec: {
      // APPLY is not stopped here when destructive operations are off, unlike the DROP statements;
      // the setting goes to the host, which has to act on it.
      auto r = host->apply(facade, stmt.hash, stmt.reason, executor.config().allow_destructive);
      if (!r) return host_failed(name, "APPLY", r.error(), stmt.span);
      return payload::RecApplied{stmt.hash, *r};
    }
    // Any kind not named above ends in a rollback, so the caller must pass only the four decision
    // kinds, and a new kind needs its own case.
    default: {
      auto r = host->rollback(facade, stmt.hash, stmt.reason);
      if (!r) return host_failed(name, "ROLLBACK", r.error(), stmt.span);
      return payload::RecRolledBack{stmt.hash};
    }
  }
}

}  // namespace kelno::cal
