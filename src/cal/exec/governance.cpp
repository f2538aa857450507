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

CalResult<CalResultPayload> failed(std::string statement, std::string_view title, const core::KelnoError& error,
                                   const std::optional<Span>& span) {
  const std::string text = error.to_string();
  if (text.find("AUT-E") != std::string::npos) {
    CalError denied(CalErrorKind::NotAuthorized, {text}, span);
    denied.set_store_code(authz_store_code(error));
    return std::unexpected(std::move(denied));
  }
  return unsupported(std::move(statement), std::string(title) + " failed: " + text);
}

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
    if (auto verb = core::parse_verb(v)) grant.verbs.push_back(*verb);
  }
  grant.namespaces = body.namespaces;
  return grant.to_object_string();
}

std::optional<std::string_view> reason_of(const DclBody& body) {
  if (!body.reason) return std::nullopt;
  return std::string_view(*body.reason);
}

core::Json grant_row(const GrantRow& row) {
  core::Json out{{"hash", row.hash}, {"object", row.object}, {"principal", row.principal}};
  auto grant = core::Grant::from_object_string(row.object);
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
  if (text.find("AUT-E") != std::string::npos) {
    CalError denied(CalErrorKind::NotAuthorized, {text}, stmt.span);
    denied.set_store_code(authz_store_code(defined.error()));
    return std::unexpected(std::move(denied));
  }
  for (std::string_view mark : {"CAL-E04", "CAL-E11", "Unknown template", "Invalid template", "syntax"}) {
    if (text.find(mark) != std::string::npos) {
      return std::unexpected(CalError(CalErrorKind::TemplateSyntax, {text}, stmt.span));
    }
  }
  return std::unexpected(CalError(CalErrorKind::InvalidTemplateName, {stmt.name}, stmt.span));
}

CalResult<CalResultPayload> execute_drop_template(const CalExecutor& executor, const DropTemplateStmt& stmt,
                                                  const CalStoreFacade& facade) {
  if (!executor.config().allow_destructive) {
    return unsupported("drop_template",
                       "Destructive operations are disabled for this session (started with --no-destructive-ops).");
  }
  auto dropped = facade.drop_template(stmt.name);
  if (!dropped) return failed("drop_template", "DROP TEMPLATE", dropped.error(), stmt.span);
  return payload::TemplateDropped{stmt.name};
}

CalResult<CalResultPayload> execute_decision(const CalExecutor& executor, StatementKind kind,
                                             const GovernanceStmt& stmt, const CalStoreFacade& facade) {
  const std::string name = statement_type_name(kind);
  const auto& host = executor.governance();
  if (!host) return unsupported(name, std::string(kUnwired));
  switch (kind) {
    case StatementKind::Approve:
    case StatementKind::Reject: {
      const bool reject = kind == StatementKind::Reject;
      auto r = host->review(facade, stmt.hash, reject, stmt.reason);
      if (!r) return failed(name, reject ? "REJECT" : "APPROVE", r.error(), stmt.span);
      return payload::Reviewed{stmt.hash, reject ? "reject" : "approve"};
    }
    case StatementKind::ApplyRec: {
      auto r = host->apply(facade, stmt.hash, stmt.reason, executor.config().allow_destructive);
      if (!r) return failed(name, "APPLY", r.error(), stmt.span);
      return payload::RecApplied{stmt.hash, *r};
    }
    default: {
      auto r = host->rollback(facade, stmt.hash, stmt.reason);
      if (!r) return failed(name, "ROLLBACK", r.error(), stmt.span);
      return payload::RecRolledBack{stmt.hash};
    }
  }
}

}  // namespace kelno::cal
