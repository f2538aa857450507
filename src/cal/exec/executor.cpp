/*
 * Turns a query text, or a query already parsed, into a complete CalExecResult. Both entry points
 * meet in finish, which evaluates bindings, checks pipeline fields, runs the statement with its
 * pipeline, applies FORMAT and then fills in the result. A failing step returns its error at once,
 * so no partial result leaves. Up to three queries are in play: the one passed in names the
 * result, a copy with bound values is run, and the merged query of a RUN, when there is one,
 * shapes the output.
 */
#include "cal/exec/executor.hpp"

#include <chrono>

#include "cal/ast/box.hpp"
#include "cal/exec/let_scope.hpp"
#include "cal/payload/format.hpp"
#include "cal/payload/pipeline.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/unicode.hpp"

namespace kelno::cal {
namespace {

// The steady clock never steps back when the system time is adjusted, but its epoch is arbitrary,
// so only the difference of two readings means anything.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Walks whole code points, not bytes, so a multi-byte space is recognised and a multi-byte last
// character is kept whole. The result is a view into the argument and owns nothing. For "  ab "
// begin becomes 2 and end 4, giving "ab"; spaces between other characters stay.
std::string_view trim_unicode_space(std::string_view text) {
  // The text size doubles as the mark for "nothing but space so far", since no character can start
  // there.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = core::decode_utf8(text, pos);
    if (!core::is_white_space(cp)) {
      if (begin == text.size()) begin = at;
      end = pos;
    }
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

std::uint8_t disclosure_code(const std::vector<WithOption>& options) {
  const auto level = disclosure_of(options);
  return level ? static_cast<std::uint8_t>(*level) : shaping::kNoDisclosure;
}

}  // namespace

// Case and inner spacing count towards the hash; outer white space does not. When normalization
// yields no value, the trimmed bytes are hashed as they are.
std::string compute_query_hash(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  auto nfc = core::to_nfc(trimmed);
  const core::Sha256Digest digest = core::sha256(nfc ? std::string_view(*nfc) : trimmed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    // The high half goes first: byte 0xA7 becomes "a7", so a 32-byte digest gives 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The first progressive-disclosure option decides, and later ones are not looked at.
std::optional<DisclosureLevel> disclosure_of(const std::vector<WithOption>& options) {
  for (const auto& option : options) {
    if (const auto* pd = std::get_if<with::ProgressiveDisclosure>(&option)) {
      if (pd->level == "summary") return DisclosureLevel::Summary;
      if (pd->level == "headlines") return DisclosureLevel::Headlines;
      return DisclosureLevel::Full;
    }
  }
  return std::nullopt;
}

CalExecutor::CalExecutor(CalExecutorConfig config) : config_(std::move(config)) {}

// The pointer is replaced without a lock, so attach the host before other threads use the
// executor.
CalExecutor& CalExecutor::with_governance(std::shared_ptr<const GovernanceHost> host) {
  governance_ = std::move(host);
  return *this;
}

// The smaller of the configured limit and the ceiling wins: a max_limit of 5000 gives 5000 on a
// read-only facade and 1000 on a writable one.
std::uint64_t CalExecutor::scan_window(const CalStoreFacade& facade) const {
  const std::uint64_t ceiling = facade.is_read_only() ? kReadOnlyScanCeiling : kWritableScanCeiling;
  return std::min(config_.max_limit, ceiling);
}

// The key is the text exactly as given, so two texts that differ in outer spaces take two entries
// although their query hash is the same. Callers get their own copy, which a later clear cannot
// touch.
CalResult<CalQuery> CalExecutor::parse_cached(std::string_view text) const {
  {
    std::lock_guard lock(plan_mutex_);
    auto it = plans_.find(std::string(text));
    if (it != plans_.end()) return it->second;
  }
  KELNO_TRY(CalQuery parsed, parse_with_params(text));
  // Another thread may have parsed and stored the same text meanwhile; insert_or_assign then just
  // replaces its entry.
  std::lock_guard lock(plan_mutex_);
  if (plans_.size() >= kPlanCacheCapacity) plans_.clear();
  plans_.insert_or_assign(std::string(text), parsed);
  return parsed;
}

std::size_t CalExecutor::plan_cache_len() const {
  std::lock_guard lock(plan_mutex_);
  return plans_.size();
}

CalResult<CalExecResult> CalExecutor::execute(std::string_view text, const CalStoreFacade& facade) const {
  // Taken before the cache lookup, so the elapsed time includes any parsing.
  const std::uint64_t start = now_ns();
  KELNO_TRY(CalQuery query, parse_cached(text));
  return finish(query, text, facade, start);
}

CalResult<CalExecResult> CalExecutor::execute_parsed(const CalQuery& query, std::string_view text,
                                                     const CalStoreFacade& facade) const {
  return finish(query, text, facade, now_ns());
}

CalResult<CalExecResult> CalExecutor::finish(const CalQuery& query, std::string_view text,
                                             const CalStoreFacade& facade, std::uint64_t start_ns) const {
  std::string hash = compute_query_hash(text);
  std::vector<std::string> runtime;
  // The bound lists replace the query's binding values before anything else
  // runs; a query without bindings is run as it is.
  std::optional<CalQuery> bound;
  if (!query.let_bindings.empty()) {
    KELNO_TRY(BindingValues values, evaluate_let_bindings(*this, facade, query, runtime));
    bound = query;
    bound->let_values = std::move(values);
  }
  const CalQuery& effective = bound ? *bound : query;
  // A misspelt field is refused before anything is read, not skipped later.
  if (const auto* recall = std::get_if<RecallStmt>(&effective.statement.node)) {
    KELNO_TRY_VOID(shaping::validate_pipeline_fields(effective.pipeline, recall->grain_type));
  }
  KELNO_TRY(Staged staged, execute_staged(effective, facade, runtime));
  // This refers into staged, which must stay alive until formatting is done; only its payload is
  // moved out below.
  const CalQuery& shaping_query = staged.effective ? *staged.effective : effective;
  shaping::FormatContext context;
  context.user_vars.insert(shaping_query.user_vars.begin(), shaping_query.user_vars.end());
  context.facade = &facade;
  context.disclosure = disclosure_code(shaping_query.with_options);
  KELNO_TRY(CalResultPayload payload,
            shaping::apply_format_clause(std::move(staged.payload), shaping_query.format, staged.group_fields,
                                         std::nullopt, context, runtime));
  CalExecResult out{.query_text = std::string(text),
                    .query_hash = std::move(hash),
                    .warnings = {},
                    .statement_name = statement_type_name(query.statement.kind()),
                    .elapsed_ms = 0,
                    .result_count = 0,
                    .cal_version = query.version,
                    .payload = std::move(payload),
                    .anonymized = std::nullopt};
  for (const auto& w : query.warnings) out.warnings.push_back(w.to_string());
  for (auto& w : runtime) out.warnings.push_back(std::move(w));
  const std::uint64_t end = now_ns();
  // The comparison keeps the unsigned subtraction from wrapping, and the division drops fractions:
  // 1,999,999 ns is reported as 1 ms.
  out.elapsed_ms = end > start_ns ? (end - start_ns) / 1'000'000 : 0;
  out.result_count = result_count(out.payload);
  // Asked for last, after the steps that are handed the facade have run.
  out.anonymized = facade.anon_egress_report();
  return out;
}

CalResult<CalExecutor::Staged> CalExecutor::execute_staged(const CalQuery& query, const CalStoreFacade& facade,
                                                          std::vector<std::string>& warnings) const {
  if (const auto* run = std::get_if<RunQueryStmt>(&query.statement.node)) {
    // RUN does not pass through execute_statement, which holds the scope check for the other
    // kinds, so it is checked here.
    KELNO_TRY_VOID(check_caller_scope(StatementKind::RunQuery));
    return run_query_staged(*run, facade, query, true, warnings);
  }
  KELNO_TRY(CalResultPayload payload, execute_statement(query.statement, facade, query, warnings));
  shaping::PipelineOutcome shaped =
      shaping::apply_pipeline(std::move(payload), query.pipeline, warnings, config_.max_limit);
  return Staged{std::move(shaped.payload), std::move(shaped.group_fields), std::nullopt};
}

}  // namespace kelno::cal
