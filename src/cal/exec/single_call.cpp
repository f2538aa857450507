/*
 * Runs each read statement as one facade call: unset arguments get defaults, the store is asked,
 * and its answer is moved into the statement's payload. A failed call goes through failed, which
 * still yields a successful result holding an unsupported payload, or through failed_or_denied,
 * which can turn it into a real error. Hash texts are parsed before the facade is reached, so a
 * malformed one is an error and not a payload. Nothing is kept between calls.
 */
#include "cal/exec/single_call.hpp"

#include <cmath>

#include "cal/exec/executor.hpp"
#include "core/hash.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal {
namespace {

// The caller gets a value, not an error; for NOVELTY its text reads "NOVELTY failed: " followed by
// the rendered error.
CalResultPayload failed(std::string statement, std::string_view title, const core::KelnoError& error) {
  return unsupported(std::move(statement), std::string(title) + " failed: " + error.to_string());
}

// RELATED, ENTITY AT and DERIVED FROM: an authorization failure is an error.
CalResult<CalResultPayload> failed_or_denied(std::string statement, std::string_view title,
                                             const core::KelnoError& error, const std::optional<Span>& span) {
  const std::string text = error.to_string();
  // The check is on the rendered text, so an error counts as a denial wherever this code prefix
  // stands in it. If errors printed their codes differently, denials would turn into unsupported
  // payloads.
  if (text.find("AUT-E") != std::string::npos) {
    CalError denied(CalErrorKind::NotAuthorized, {text}, span);
    denied.set_store_code(authz_store_code(error));
    return std::unexpected(std::move(denied));
  }
  return failed(std::move(statement), title, error);
}

// Returns a view into the caller's text, which has to outlive the result. Blank-only input gives
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The facade hands run identifiers and entity names back as JSON values; the
// payload lists them as texts. A non-string value keeps its compact JSON so
// that nothing the store returned is dropped.
std::vector<std::string> texts_of(std::vector<core::Json> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (auto& v : values) {
    if (v.is_string()) {
      out.push_back(std::move(v.get_ref<std::string&>()));
    } else {
      out.push_back(core::write_sorted(v));
    }
  }
  return out;
}

// The view points into s, which must outlive it; here s is a member of args that live through the
// facade call.
std::optional<std::string_view> opt(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

CalResult<CalResultPayload> execute_report_subject(const ReportSubjectArgs& args, const CalStoreFacade& facade) {
  auto report = facade.cal_subject_report(args.subject_id, args.text_mentions);
  if (!report) return failed("report_subject", "REPORT SUBJECT", report.error());
  return payload::SubjectReport{args.subject_id, std::move(report->identity_names), std::move(report->grains)};
}

CalResult<CalResultPayload> execute_entity_at(const EntityAtArgs& args, const CalStoreFacade& facade) {
  const std::string axis = args.axis.value_or("world");
  payload::EntityAt out{std::nullopt, axis, args.at_ms, {}};
  // A present list picks the scoped lookup even when it is empty. That path fills grains, one
  // object per returned pair, and leaves grain unset; the other path does the reverse.
  if (args.namespaces) {
    auto pairs = facade.cal_entity_at_scoped(*args.namespaces, args.subject, args.relation, args.at_ms, axis);
    if (!pairs) return failed_or_denied("entity_at", "ENTITY AT", pairs.error(), args.span);
    for (auto& [ns, grain] : *pairs) out.grains.push_back(core::Json{{"namespace", ns}, {"grain", std::move(grain)}});
    return out;
  }
  auto grain = facade.cal_entity_at(args.subject, args.relation, args.at_ms, axis);
  if (!grain) return failed_or_denied("entity_at", "ENTITY AT", grain.error(), args.span);
  // A null answer is no grain, so it counts as none.
  if (*grain && !(*grain)->is_null()) out.grain = std::move(**grain);
  return out;
}

CalResult<CalResultPayload> execute_run_trace(const RunTraceArgs& args, const CalStoreFacade& facade) {
  // Unset gives 64 and 5000 is cut to 1024; a limit of 0 passes through unchanged.
  const std::uint64_t limit = args.limit ? std::min(*args.limit, kRunTraceMaxLimit) : 64;
  auto trace = facade.cal_run_trace(args.run_id, limit);
  if (!trace) return failed("run_trace", "RUN TRACE", trace.error());
  return payload::RunTrace{args.run_id, std::move(*trace)};
}

CalResult<CalResultPayload> execute_runs_touching(std::string_view hash_text, std::optional<std::uint64_t> depth,
                                                  const std::optional<Span>& span, const CalStoreFacade& facade) {
  auto hash = core::Hash::from_hex(hash_text);
  if (!hash) return std::unexpected(CalError(CalErrorKind::InvalidHash, {std::string(hash_text)}, span));
  // The cap applies after the default: unset gives 4, 6 stays 6 and 20 becomes 8.
  auto runs =
      facade.cal_runs_touching(*hash, std::min(depth.value_or(kRunsTouchingDefaultDepth), kRunsTouchingMaxDepth));
  if (!runs) return failed("runs_touching", "RUNS TOUCHING", runs.error());
  return payload::RunsTouching{std::string(hash_text), texts_of(std::move(*runs))};
}

// The payload repeats the hash as the caller wrote it, not a form rebuilt from the parsed value.
CalResult<CalResultPayload> execute_derived_from(std::string_view hash_text, const std::optional<Span>& span,
                                                 const CalStoreFacade& facade) {
  auto hash = core::Hash::from_hex(hash_text);
  if (!hash) return std::unexpected(CalError(CalErrorKind::InvalidHash, {std::string(hash_text)}, span));
  auto grains = facade.cal_derived_from(*hash);
  if (!grains) return failed_or_denied("derived_from", "DERIVED FROM", grains.error(), span);
  return payload::DerivedFrom{std::string(hash_text), std::move(*grains)};
}

CalResult<CalResultPayload> execute_related(const RelatedArgs& args, const CalStoreFacade& facade) {
  std::vector<std::string> relations;
  if (args.relations) {
    std::string_view rest = *args.relations;
    // The loop ends after the piece with no comma behind it, so the last name is kept. Blank
    // pieces are skipped: " knows, ,likes" gives knows and likes, and a list of only commas gives
    // no names, the same as an unset one.
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty()) relations.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto entities = facade.cal_related_scoped(args.start, args.namespaces, relations, args.direction.value_or("out"),
                                            args.depth.value_or(2), args.limit.value_or(64));
  if (!entities) return failed_or_denied("related", "RELATED", entities.error(), args.span);
  return payload::RelatedEntities{args.start, texts_of(std::move(*entities))};
}

CalResult<CalResultPayload> execute_novelty(const NoveltyArgs& args, const CalStoreFacade& facade) {
  auto matches = facade.cal_novelty(args.text, opt(args.subject), opt(args.relation), args.limit.value_or(5));
  if (!matches) return failed("novelty", "NOVELTY", matches.error());
  payload::NoveltyMatches out;
  for (const auto& [hash, similarity] : *matches) {
    // JSON has no NaN or infinity, so a similarity that is not finite is written as null and the
    // match stays in the list.
    out.matches.push_back(core::Json{
        {"hash", hash}, {"similarity", std::isfinite(similarity) ? core::Json(similarity) : core::Json(nullptr)}});
  }
  return out;
}

}  // namespace kelno::cal
